#pragma once

/// What the host knows of its key store (the keychain file or the keyring): the failures its
/// store met, told by the store's failure observer, and what the host said of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "norvo/platform/keychain.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/secret_service_key_store.hpp"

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

  /// A watch on the keychain file `keychain`, the one the observed store uses; an empty path
  /// for a store in the keyring, which has no file that could be missing.
  explicit KeychainWatch(std::filesystem::path keychain);

  /// For a keychain store: records each failure.
  platform::KeychainFailureObserver observer() const;
  /// For a keyring store: records each failure; an unreadable item is none (the store reads
  /// it as nothing, as the keychain store reads unreadable data).
  SecretServiceFailureObserver secretServiceObserver() const;

  /// How many failures the store met so far: compared before and after a use of the store.
  std::uint64_t failures() const noexcept { return seen_->count; }
  /// The last failure the store met, when it was one of the keychain file.
  const std::optional<platform::KeychainFailure>& lastFailure() const noexcept {
    return seen_->last;
  }
  /// The last failure the store met, when it was one of the keyring.
  const std::optional<SecretServiceProblem>& lastKeyringProblem() const noexcept {
    return seen_->lastKeyring;
  }
  /// Whether the last failure only found the store busy with another process, and the next
  /// try may well find it free: a keychain file's lock, never a keyring's state.
  bool lastFailureIsBusy() const noexcept {
    return seen_->last && seen_->last->problem == platform::KeychainProblem::locked;
  }

  /// Reads `store` once and, when the keychain cannot be used or is not there (the keyring is
  /// locked, or no Secret Service is on the session bus), tells `logger` in words, with the
  /// fix: once for each new state, not at every check. A keychain busy with another process
  /// is no such state: it passes.
  void check(const PushKeyStoring& store, const platform::Logger& logger);

 private:
  struct Seen {
    std::uint64_t count = 0;
    std::optional<platform::KeychainFailure> last;    ///< none when the last was the keyring's
    std::optional<SecretServiceProblem> lastKeyring;  ///< none when the last was the file's
  };

  std::filesystem::path keychain_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();  ///< shared with the observer
  std::string said_;  ///< the words last logged; empty while the keychain is fine
};

}  // namespace norvo::desktop
