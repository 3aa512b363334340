#include "norvo/desktop/stored_devices.hpp"

#include <memory>
#include <variant>

#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/secret_service_key_store.hpp"

namespace norvo::desktop {

std::optional<std::vector<PushDevice>> storedDevices(
    const platform::Keychain& keychain, const std::optional<std::string>& accessGroup) {
  // The store's own interface lists one key identifier at a time, and reads an unusable
  // keychain as an empty one; the keychain itself tells the two apart.
  platform::KeychainQuery query;
  query.service = std::string(KeychainPushKeyStore::service);
  query.accessGroup = accessGroup;
  query.useDataProtectionKeychain = true;
  query.returnData = true;
  query.returnAttributes = true;
  query.matchLimit = platform::KeychainMatchLimit::all;
  platform::KeychainCopyResult found = keychain.copyMatching(query);
  if (found.status == platform::KeychainStatus::itemNotFound) return std::vector<PushDevice>{};
  auto* items = std::get_if<std::vector<platform::KeychainItem>>(&found.result);
  if (found.status != platform::KeychainStatus::success || items == nullptr) return std::nullopt;
  std::vector<PushDevice> devices;
  for (const platform::KeychainItem& item : *items) {
    if (!item.data) continue;
    if (auto device = PushDevice::fromJson(platform::textOf(*item.data))) {
      // The item's account is the origin it is found under.
      if (device->origin == item.account) devices.push_back(std::move(*device));
    }
  }
  return devices;
}

StoredDevices keychainDevices(std::filesystem::path keychainFile,
                              std::optional<std::string> accessGroup,
                              platform::KeychainFailureObserver onFailure,
                              std::chrono::milliseconds busyTimeout) {
  auto keychain = std::make_shared<platform::Keychain>(std::move(keychainFile), busyTimeout,
                                                       std::move(onFailure));
  return [keychain, group = std::move(accessGroup)] { return storedDevices(*keychain, group); };
}

StoredDevices keyringDevices(std::optional<std::string> accessGroup) {
  // The store tells why a read found nothing; only a keyring that could not be read at all
  // makes the answer unknown.
  auto unreadable = std::make_shared<bool>(false);
  auto store = std::make_shared<SecretServicePushKeyStore>(
      std::move(accessGroup), [unreadable](SecretServiceProblem problem) {
        if (problem != SecretServiceProblem::malformedItem) *unreadable = true;
      });
  return [store, unreadable]() -> std::optional<std::vector<PushDevice>> {
    *unreadable = false;
    std::vector<PushDevice> devices = store->everyDevice();
    if (*unreadable) return std::nullopt;
    return devices;
  };
}

}  // namespace norvo::desktop
