#pragma once

/// A key store kept in memory only, shared by all its holders.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvo/push/key_store.hpp"

namespace norvo {

/// A hash table from origin to device behind one mutex.
/// Thread safety: every operation holds the mutex for its whole step and calls nothing
/// outside the store meanwhile; devices handed out are copies. Share it through
/// `std::shared_ptr` (see `make`) so every holder sees one table.
class InMemoryPushKeyStore final : public PushKeyStoring {
 public:
  /// Enters the devices in order; a later device with the same origin replaces an earlier one.
  explicit InMemoryPushKeyStore(const std::vector<PushDevice>& devices);

  static std::shared_ptr<InMemoryPushKeyStore> make(const std::vector<PushDevice>& devices) {
    return std::make_shared<InMemoryPushKeyStore>(devices);
  }

  std::optional<PushDevice> device(std::string_view origin) const override;
  std::vector<PushDevice> devices(std::string_view keyID) const override;
  std::expected<void, PushKeyStoreError> save(const PushDevice& device) override;
  void remove(std::string_view origin) override;

  /// The number of stored devices (distinct origins).
  std::ptrdiff_t count() const;

 private:
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, PushDevice, TransparentHash, std::equal_to<>> devices_;
};

}  // namespace norvo
