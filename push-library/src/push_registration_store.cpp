#include "norvo/push/push_registration_store.hpp"

#include <utility>
#include <variant>

#include "detail/keychain_accounts.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/support/utf8.hpp"

namespace norvo {
namespace {

using platform::KeychainStatus;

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
    : accessGroup_(detail::withoutEmptyGroup(std::move(accessGroup))),
      keychain_(std::move(keychainFile), busyTimeout, std::move(onFailure)) {}

platform::KeychainQuery PushRegistrationStore::baseQuery() const {
  return detail::accountsQuery(service, accessGroup_);
}

std::optional<PushRegistration> PushRegistrationStore::registration(std::string_view origin) const {
  const auto data = detail::readAccount(keychain_, baseQuery(), origin);
  if (!data) return std::nullopt;
  return PushRegistration::fromJson(platform::textOf(*data));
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
    const std::vector<platform::KeychainItem> items = detail::readAccounts(keychain_, baseQuery());
    std::vector<PushRegistration> all;
    all.reserve(items.size());
    for (const platform::KeychainItem& item : items) {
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
  return detail::writeAccount(keychain_, baseQuery(), registration.origin, json);
}

void PushRegistrationStore::remove(std::string_view origin) {
  detail::removeAccount(keychain_, baseQuery(), origin);
}

}  // namespace norvo
