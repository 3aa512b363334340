#pragma once

/// Every device in the chosen key store, read so that an unusable store is told apart from an
/// empty one: the connector must not end a device's registration because the store was busy or
/// the keyring locked.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvo/platform/keychain.hpp"
#include "norvo/push/device.hpp"

namespace norvo::desktop {

/// The devices stored in `keychain` under the device store's service (and `accessGroup`, when
/// there is one), oldest first; items that do not read as a device are left out. None when the
/// keychain cannot be read now (busy, unusable): nothing can be said of what it holds.
std::optional<std::vector<PushDevice>> storedDevices(const platform::Keychain& keychain,
                                                     const std::optional<std::string>& accessGroup);

/// Reads every device of one store; none when the store cannot be read now.
using StoredDevices = std::function<std::optional<std::vector<PushDevice>>()>;

/// The devices of the keychain file's device store (as `storedDevices`).
StoredDevices keychainDevices(std::filesystem::path keychainFile,
                              std::optional<std::string> accessGroup,
                              platform::KeychainFailureObserver onFailure,
                              std::chrono::milliseconds busyTimeout);

/// The devices of the keyring's device store, never prompting. A locked keyring, or none on
/// the bus, reads as none; a malformed item is only left out.
StoredDevices keyringDevices(std::optional<std::string> accessGroup);

}  // namespace norvo::desktop
