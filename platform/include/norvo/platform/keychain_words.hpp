#pragma once

/// What a person is told about a keychain that cannot be used, or that is not there: the
/// file, the reason in words and the fix. Every program of the suite says it the same way.

#include <filesystem>
#include <string>
#include <string_view>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform {

/// How the program at hand lets its user name a keychain, for the fixes that say so.
struct KeychainNaming {
  /// How to name one at all: "--keychain FILE or NORVO_KEYCHAIN".
  std::string_view nameOne;
  /// How to name another one: "--keychain FILE".
  std::string_view nameAnother;
};

/// "the keychain <keychain> cannot be used: <reason>; <fix>". `failure.file` is the file at
/// fault, which may be the keychain, a file beside it or a directory on its path.
std::string keychainUnusableWords(const std::filesystem::path& keychain,
                                  const KeychainFailure& failure, const KeychainNaming& naming);

/// "the keychain <keychain> does not exist, so it holds no device keys; <fix>": a keychain
/// that reads as empty because its name is mistyped, or no device was ever added.
std::string keychainMissingWords(const std::filesystem::path& keychain,
                                 const KeychainNaming& naming);

}  // namespace norvo::platform
