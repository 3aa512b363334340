#pragma once

// Devices whose every field tells which write they came from, so a read that mixed two writes
// (or half of one) cannot pass for a whole one.

#include <cstdint>
#include <string>

#include "norvo/push/device.hpp"

namespace norvo::testing {

inline constexpr const char* versionKeyID = "k";

/// Version `n` of the device of `origin`: id "v<n>", key bytes all n % 251, token "t<n>" and
/// a long tail of one letter.
inline PushDevice versionOf(const std::string& origin, int n) {
  const auto fill = static_cast<std::uint8_t>(n % 251);
  return PushDevice{"v" + std::to_string(n), versionKeyID, platform::SecretBytes(32, fill), origin,
                    "t" + std::to_string(n) + std::string(2000, static_cast<char>('a' + n % 26))};
}

/// Whether `device` is exactly some version of the device of `origin`.
inline bool isSomeVersionOf(const PushDevice& device, const std::string& origin) {
  if (device.id.size() < 2 || device.id[0] != 'v') return false;
  try {
    return device == versionOf(origin, std::stoi(device.id.substr(1)));
  } catch (...) {
    return false;
  }
}

}  // namespace norvo::testing
