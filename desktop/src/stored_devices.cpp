#include "norvo/desktop/stored_devices.hpp"

#include <variant>

#include "norvo/push/keychain_key_store.hpp"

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

}  // namespace norvo::desktop
