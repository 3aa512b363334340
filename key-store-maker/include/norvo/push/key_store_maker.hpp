#pragma once

/// Makes the key store a program's setting chooses, so that the tool, the extension and the
/// desktop host do not each repeat the choice.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "norvo/platform/keychain.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/key_store_setting.hpp"
#include "norvo/push/secret_service_key_store.hpp"

namespace norvo {

/// What a program tells the store it makes. Each store reads only its own fields.
struct KeyStoreOptions {
  KeyStoreChoice choice = KeyStoreChoice::keychain;
  /// The access group of every item; none (or empty) for none.
  std::optional<std::string> accessGroup{};

  /// The keychain file; none: the user's (`platform::defaultKeychainPath`).
  std::optional<std::filesystem::path> keychainFile{};
  /// Told why each time the keychain file cannot be used.
  platform::KeychainFailureObserver onKeychainFailure{};
  /// How long each keychain call waits for another process's lock.
  std::chrono::milliseconds keychainBusyTimeout = platform::Keychain::defaultBusyTimeout;

  /// Told why each time the keyring cannot be used.
  SecretServiceFailureObserver onSecretServiceFailure{};
  /// Whether the keyring may ask the user to unlock it: only the tool, when told to.
  SecretServicePushKeyStore::Prompting prompting = SecretServicePushKeyStore::Prompting::never;
};

/// The store `options.choice` names, never null. Making it reaches no file and no bus: each
/// store connects on its first operation.
std::unique_ptr<PushKeyStoring> makeKeyStore(KeyStoreOptions options);

}  // namespace norvo
