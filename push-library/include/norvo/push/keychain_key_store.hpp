#pragma once

/// The key store in the keychain shared by the main application and the extension.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/keychain.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo {

/// One generic-password item per origin in service `service`: account the origin, data the
/// device's stored JSON form, created accessible after first unlock on this device only.
/// Every operation is one or two keychain calls; nothing is cached, so what one process
/// saves the next read in another process sees. Reads never fail: a missing item, an
/// unreadable item and an unusable keychain all read as nothing. Nothing is logged.
/// Thread safety: an immutable value without a lock of its own; use it from any thread.
class KeychainPushKeyStore final : public PushKeyStoring {
 public:
  static constexpr std::string_view service = "com.norvolabs.norvo.push";

  /// A store on the user's keychain (`platform::defaultKeychainPath`). An empty group is no
  /// group: the store then reaches items of every group and creates items without one.
  explicit KeychainPushKeyStore(std::optional<std::string> accessGroup);
  /// A store on the keychain in `keychainFile`. `onFailure`, when given, is told why each
  /// time the keychain cannot be used; what the operations answer stays as above (a read
  /// still finds nothing, `save` still fails with the status alone). `busyTimeout` bounds how
  /// long each keychain call waits for another process's lock.
  KeychainPushKeyStore(
      std::optional<std::string> accessGroup, std::filesystem::path keychainFile,
      platform::KeychainFailureObserver onFailure = {},
      std::chrono::milliseconds busyTimeout = platform::Keychain::defaultBusyTimeout);

  /// The access group of every query; never an empty text.
  const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }
  /// The keychain file the store reads and writes.
  const std::filesystem::path& keychainFile() const noexcept { return keychain_.file(); }

  std::optional<PushDevice> device(std::string_view origin) const override;
  std::vector<PushDevice> devices(std::string_view keyID) const override;
  /// Replaces the item's data, or creates the item when there is none. Fails with the
  /// keychain's status, or with -50 when the device has no JSON form (a text that is not
  /// UTF-8). Not retried: a writer that creates the same item between the two calls makes
  /// this fail with the duplicate-item status.
  std::expected<void, PushKeyStoreError> save(const PushDevice& device) override;
  void remove(std::string_view origin) override;

 private:
  platform::KeychainQuery baseQuery() const;

  std::optional<std::string> accessGroup_;
  platform::Keychain keychain_;
};

}  // namespace norvo
