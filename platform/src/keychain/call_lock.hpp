#pragma once

/// The lock a call holds on the keychain's lock place: shared to read, exclusive to write.

#include <chrono>
#include <expected>
#include <filesystem>
#include <utility>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// SQLite locks the file, not its name: a writer still busy with a file the user has deleted
/// or replaced and a connection to the file now in place do not exclude each other, and the
/// new one would take the old writer's journal (kept under the shared name) for a crashed
/// write's and roll it into the new file. Locking a place that belongs to the name, not to
/// the file (see `openLockPlace`), makes them wait for each other.
/// Taken after the connection's lease and given up before it, so that no fork() inherits it.
class CallLock {
 public:
  enum class Mode { shared, exclusive };

  /// Locks the open lock place `fd`, waiting up to `busyTimeout` for other processes; fails
  /// (on behalf of the keychain `file`) when one held it longer. With no lock place (-1),
  /// a lock that locks nothing.
  static std::expected<CallLock, KeychainFailure> take(int fd, Mode mode,
                                                       std::chrono::milliseconds busyTimeout,
                                                       const std::filesystem::path& file);

  CallLock(CallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CallLock& operator=(CallLock&&) = delete;
  ~CallLock();

 private:
  explicit CallLock(int fd) noexcept : fd_(fd) {}

  int fd_;  ///< not owned; -1 once moved from, or when there is no lock place
};

}  // namespace norvo::platform::keychain
