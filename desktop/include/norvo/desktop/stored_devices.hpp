#pragma once

/// Every device in the keychain, read so that an unusable keychain is told apart from an empty
/// one: the connector must not end a device's registration because the keychain was busy.

#include <filesystem>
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

}  // namespace norvo::desktop
