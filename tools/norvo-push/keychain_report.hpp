#pragma once

// What the tool tells a person when the keychain cannot be used: the file, the reason in
// words and the fix, then SQLite's code when it gave one. The store's operations answer a status or
// nothing; the cause reaches the tool beside them, through the keychain's failure observer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/keychain.hpp"
#include "support.hpp"

namespace norvo::cli {

/// Keeps the first cause the keychain gives during one command: later failures of the same
/// command follow from it. Copies share what they keep.
class KeychainWitness {
 public:
  platform::KeychainFailureObserver observer() const;
  const std::optional<platform::KeychainFailure>& failure() const noexcept { return *failure_; }

 private:
  std::shared_ptr<std::optional<platform::KeychainFailure>> failure_ =
      std::make_shared<std::optional<platform::KeychainFailure>>();
};

/// The failure of a command that could not `what` ("save the device") in the keychain
/// `keychain`, which answered `status` for the cause `failure` (none when it gave none):
/// "<what>: the keychain <file> cannot be used: <reason>; <fix> (SQLite code ...)", or, for a
/// refusal, "<what>: the keychain <file> refused it: <the status in words>".
Failure keychainFailure(std::string_view what, const std::filesystem::path& keychain,
                        const std::optional<platform::KeychainFailure>& failure,
                        std::int32_t status);

/// What `open --explain` tells beside its answer when the keychain `keychain` could not be
/// used (`failure`, the first cause the command met) or is not there: the same words as the
/// failures above, without a status. None when the keychain was read.
std::optional<std::string> keychainExplanation(
    const std::filesystem::path& keychain, const std::optional<platform::KeychainFailure>& failure);

}  // namespace norvo::cli
