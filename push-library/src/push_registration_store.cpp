#include "norvo/push/push_registration_store.hpp"

#include <utility>
#include <variant>

#include "norvo/platform/bytes.hpp"
#include "norvo/support/utf8.hpp"

namespace norvo {
namespace {

using platform::KeychainStatus;

std::optional<std::string> withoutEmpty(std::optional<std::string> accessGroup) {
  if (accessGroup && accessGroup->empty()) return std::nullopt;
  return accessGroup;
}

// JSON text is UTF-8: a record holding other bytes has no JSON form (the writer would pass
// them through and the item would never read back).
bool hasJsonForm(const PushRegistration& registration) {
  for (const std::string* text :
       {&registration.origin, &registration.deviceID, &registration.token, &registration.endpoint})
    if (!support::isValidUtf8(*text)) return false;
  return true;
}

}  // namespace

PushRegistrationStore::PushRegistrationStore(std::optional<std::string> accessGroup,
                                             std::filesystem::path keychainFile,
                                             platform::KeychainFailureObserver onFailure,
                                             std::chrono::milliseconds busyTimeout)
    : accessGroup_(withoutEmpty(std::move(accessGroup))),
      keychain_(std::move(keychainFile), busyTimeout, std::move(onFailure)) {}

platform::KeychainQuery PushRegistrationStore::baseQuery() const {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::genericPassword;
  query.service = std::string(service);
  query.useDataProtectionKeychain = true;
  if (accessGroup_) query.accessGroup = *accessGroup_;
  return query;
}

std::optional<PushRegistration> PushRegistrationStore::registration(std::string_view origin) const {
  try {
    platform::KeychainQuery query = baseQuery();
    query.account = std::string(origin);
    query.returnData = true;
    query.matchLimit = platform::KeychainMatchLimit::one;
    const auto found = keychain_.copyMatching(query);
    if (found.status != KeychainStatus::success) return std::nullopt;
    const auto* data = std::get_if<platform::SecretBytes>(&found.result);
    if (data == nullptr) return std::nullopt;
    return PushRegistration::fromJson(platform::textOf(*data));
  } catch (...) {  // allocation failure reads as nothing, like every other failure
    return std::nullopt;
  }
}

std::optional<PushRegistration> PushRegistrationStore::registrationForToken(
    std::string_view token) const {
  // A device has one registration and a desktop a handful of devices: a scan costs less than an
  // index kept in step with the items.
  if (token.empty()) return std::nullopt;
  for (PushRegistration& registration : registrations())
    if (registration.token == token) return std::move(registration);
  return std::nullopt;
}

std::vector<PushRegistration> PushRegistrationStore::registrations() const {
  try {
    platform::KeychainQuery query = baseQuery();
    query.returnAttributes = true;
    query.returnData = true;
    query.matchLimit = platform::KeychainMatchLimit::all;
    const auto found = keychain_.copyMatching(query);
    if (found.status != KeychainStatus::success) return {};
    const auto* items = std::get_if<std::vector<platform::KeychainItem>>(&found.result);
    if (items == nullptr) return {};
    std::vector<PushRegistration> all;
    all.reserve(items->size());
    for (const platform::KeychainItem& item : *items) {
      if (!item.data) continue;
      auto registration = PushRegistration::fromJson(platform::textOf(*item.data));
      if (registration) all.push_back(std::move(*registration));
    }
    return all;
  } catch (...) {
    return {};
  }
}

std::expected<void, PushKeyStoreError> PushRegistrationStore::save(
    const PushRegistration& registration) {
  // The JSON form holds the private key: secret text, wiped whatever way the save ends.
  platform::SecretText json;
  try {
    if (!hasJsonForm(registration))
      return std::unexpected(PushKeyStoreError{KeychainStatus::param});
    json = registration.toJson();
  } catch (...) {
    return std::unexpected(PushKeyStoreError{KeychainStatus::param});
  }
  try {
    platform::KeychainQuery query = baseQuery();
    query.account = registration.origin;
    const std::int32_t updated = keychain_.update(query, platform::bytesOf(json.reveal()));
    if (updated == KeychainStatus::success) return {};
    if (updated != KeychainStatus::itemNotFound) return std::unexpected(PushKeyStoreError{updated});

    // Created with the query of the update, so it lands exactly where the update looked.
    const std::int32_t added =
        keychain_.add(query, platform::bytesOf(json.reveal()),
                      platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly);
    if (added != KeychainStatus::success) return std::unexpected(PushKeyStoreError{added});
    return {};
  } catch (...) {  // allocation failure before the keychain was changed
    return std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable});
  }
}

void PushRegistrationStore::remove(std::string_view origin) {
  try {
    platform::KeychainQuery query = baseQuery();
    query.account = std::string(origin);
    keychain_.deleteMatching(query);
  } catch (...) {  // reports nothing, as for every other failure
  }
}

}  // namespace norvo
