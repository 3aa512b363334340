#pragma once

/// What the host knows of its keychain: the failures its store met, told by the store's
/// failure observer, and what the host said of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "norvo/platform/keychain.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::desktop {

/// The store reads nothing from a keychain it cannot use, as from an empty one; the watch
/// tells the two apart, so that a response that found the keychain busy is tried again
/// instead of dropped, and so that the host says once, in words, that the keychain cannot be
/// used (or is not there) instead of leaving every push generic without a word.
/// Thread safety: none; the host's one thread owns it, and the store it observes is used on
/// that thread only.
class KeychainWatch {
 public:
  /// How long each of the host's keychain calls waits for another process's lock: briefly,
  /// as a response that found the keychain busy is tried again later, so that the host's
  /// loop never stands still for long.
  static constexpr std::chrono::milliseconds busyTimeout{250};

  /// A watch on the keychain file `keychain`, the one the observed store uses.
  explicit KeychainWatch(std::filesystem::path keychain);

  /// For the store: records each failure.
  platform::KeychainFailureObserver observer() const;

  /// How many failures the store met so far: compared before and after a use of the store.
  std::uint64_t failures() const noexcept { return seen_->count; }
  /// The last failure the store met.
  const std::optional<platform::KeychainFailure>& lastFailure() const noexcept {
    return seen_->last;
  }

  /// Reads `store` once and, when the keychain cannot be used or is not there, tells
  /// `logger` in words, with the fix: once for each new state, not at every check. A keychain
  /// busy with another process is no such state: it passes.
  void check(const PushKeyStoring& store, const platform::Logger& logger);

 private:
  struct Seen {
    std::uint64_t count = 0;
    std::optional<platform::KeychainFailure> last;
  };

  std::filesystem::path keychain_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();  ///< shared with the observer
  std::string said_;  ///< the words last logged; empty while the keychain is fine
};

}  // namespace norvo::desktop
