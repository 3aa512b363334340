#include "norvo/push/in_memory_key_store.hpp"

namespace norvo {

InMemoryPushKeyStore::InMemoryPushKeyStore(const std::vector<PushDevice>& devices) {
  devices_.reserve(devices.size());
  for (const PushDevice& device : devices) devices_.insert_or_assign(device.origin, device);
}

std::optional<PushDevice> InMemoryPushKeyStore::device(std::string_view origin) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(origin);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::vector<PushDevice> InMemoryPushKeyStore::devices(std::string_view keyID) const {
  std::lock_guard lock(mutex_);
  std::vector<PushDevice> matching;
  for (const auto& [origin, device] : devices_)
    if (device.keyID == keyID) matching.push_back(device);
  return matching;
}

std::expected<void, PushKeyStoreError> InMemoryPushKeyStore::save(const PushDevice& device) {
  std::lock_guard lock(mutex_);
  devices_.insert_or_assign(device.origin, device);
  return {};
}

void InMemoryPushKeyStore::remove(std::string_view origin) {
  std::optional<PushDevice> removed;  // released after the lock is given back
  {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(origin);
    if (found == devices_.end()) return;
    removed = std::move(found->second);
    devices_.erase(found);
  }
}

std::ptrdiff_t InMemoryPushKeyStore::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::ptrdiff_t>(devices_.size());
}

}  // namespace norvo
