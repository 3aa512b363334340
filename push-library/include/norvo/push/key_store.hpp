#pragma once

/// The one interface through which the library reaches device keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "norvo/push/device.hpp"

namespace norvo {

/// Why `save` failed: a status in the keychain's code space (never 0).
struct PushKeyStoreError {
  std::int32_t status = 0;
  bool operator==(const PushKeyStoreError&) const = default;
};

/// A store of device keys, at most one per origin. Origins and key identifiers are used
/// exactly as given. Reads never fail: absence and an unusable store both read as nothing.
class PushKeyStoring {
 public:
  virtual ~PushKeyStoring() = default;

  /// The device stored under exactly this origin.
  virtual std::optional<PushDevice> device(std::string_view origin) const = 0;
  /// Every stored device with this key identifier, each once, in the store's own order.
  virtual std::vector<PushDevice> devices(std::string_view keyID) const = 0;
  /// Stores the device under its origin, replacing what was there; on failure nothing changes.
  virtual std::expected<void, PushKeyStoreError> save(const PushDevice& device) = 0;
  /// Deletes the device stored under this origin, if any; reports nothing.
  virtual void remove(std::string_view origin) = 0;
};

}  // namespace norvo
