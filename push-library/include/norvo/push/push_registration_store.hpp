#pragma once

/// Registrations with the push distributor, kept in the keychain beside the device keys.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/keychain.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/push_registration.hpp"

namespace norvo {

/// Registrations as keychain items of their own, beside the device items (whose stored form
/// does not change): service "com.norvolabs.norvo.push.registration", the same access group as
/// the device store, account the origin, data the registration's stored JSON, created
/// accessible after first unlock on this device only. Nothing is cached, so what one process
/// saves the next read in another process sees. Reads never fail: a missing item, an
/// unreadable item and an unusable keychain all read as nothing. Nothing is logged.
/// Thread safety: an immutable value without a lock of its own; use it from any thread.
class PushRegistrationStore {
 public:
  static constexpr std::string_view service = "com.norvolabs.norvo.push.registration";

  /// A store on the keychain in `keychainFile`. An empty group is no group. `onFailure`, when
  /// given, is told why each time the keychain cannot be used; `busyTimeout` bounds how long
  /// each keychain call waits for another process's lock.
  PushRegistrationStore(
      std::optional<std::string> accessGroup, std::filesystem::path keychainFile,
      platform::KeychainFailureObserver onFailure = {},
      std::chrono::milliseconds busyTimeout = platform::Keychain::defaultBusyTimeout);

  /// The access group of every query; never an empty text.
  const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }
  /// The keychain file the store reads and writes.
  const std::filesystem::path& keychainFile() const noexcept { return keychain_.file(); }

  /// The registration stored under exactly this origin.
  std::optional<PushRegistration> registration(std::string_view origin) const;
  /// The registration whose token is exactly `token`; none for an empty token.
  std::optional<PushRegistration> registrationForToken(std::string_view token) const;
  /// Every readable registration, oldest first.
  std::vector<PushRegistration> registrations() const;
  /// Stores the registration under its origin, replacing what was there. Fails with the
  /// keychain's status, or with -50 when the registration has no JSON form.
  std::expected<void, PushKeyStoreError> save(const PushRegistration& registration);
  /// Deletes the registration stored under this origin, if any; reports nothing.
  void remove(std::string_view origin);

 private:
  platform::KeychainQuery baseQuery() const;

  std::optional<std::string> accessGroup_;
  platform::Keychain keychain_;
};

}  // namespace norvo
