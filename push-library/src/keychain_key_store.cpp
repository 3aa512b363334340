#include "norvo/push/keychain_key_store.hpp"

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
bool hasJsonForm(const PushDevice& device) {
  for (const std::string* text : {&device.id, &device.keyID, &device.origin, &device.token})
    if (!support::isValidUtf8(*text)) return false;
  return true;
}

}  // namespace

KeychainPushKeyStore::KeychainPushKeyStore(std::optional<std::string> accessGroup)
    : KeychainPushKeyStore(std::move(accessGroup), platform::defaultKeychainPath()) {}

KeychainPushKeyStore::KeychainPushKeyStore(std::optional<std::string> accessGroup,
                                           std::filesystem::path keychainFile,
                                           platform::KeychainFailureObserver onFailure,
                                           std::chrono::milliseconds busyTimeout)
    : accessGroup_(detail::withoutEmptyGroup(std::move(accessGroup))),
      keychain_(std::move(keychainFile), busyTimeout, std::move(onFailure)) {}

platform::KeychainQuery KeychainPushKeyStore::baseQuery() const {
  return detail::accountsQuery(service, accessGroup_);
}

std::optional<PushDevice> KeychainPushKeyStore::device(std::string_view origin) const {
  const auto data = detail::readAccount(keychain_, baseQuery(), origin);
  if (!data) return std::nullopt;
  return PushDevice::fromJson(platform::textOf(*data));
}

std::vector<PushDevice> KeychainPushKeyStore::devices(std::string_view keyID) const {
  try {
    std::vector<PushDevice> matching;
    for (const platform::KeychainItem& item : detail::readAccounts(keychain_, baseQuery())) {
      if (!item.data) continue;
      auto device = PushDevice::fromJson(platform::textOf(*item.data));
      if (device && device->keyID == keyID) matching.push_back(std::move(*device));
    }
    return matching;
  } catch (...) {
    return {};
  }
}

std::expected<void, PushKeyStoreError> KeychainPushKeyStore::save(const PushDevice& device) {
  // The JSON form holds the key in base64: secret text, wiped whatever way the save ends.
  platform::SecretText json;
  try {
    if (!hasJsonForm(device)) return std::unexpected(PushKeyStoreError{KeychainStatus::param});
    json = device.toJson();
  } catch (...) {
    return std::unexpected(PushKeyStoreError{KeychainStatus::param});
  }
  return detail::writeAccount(keychain_, baseQuery(), device.origin, json);
}

void KeychainPushKeyStore::remove(std::string_view origin) {
  detail::removeAccount(keychain_, baseQuery(), origin);
}

}  // namespace norvo
