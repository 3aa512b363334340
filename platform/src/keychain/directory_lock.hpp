#pragma once

/// The lock a call holds on the keychain's directory: shared to read, exclusive to write.

#include <chrono>
#include <expected>
#include <filesystem>
#include <utility>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// SQLite locks the file, not its name: a writer still busy with a file the user has deleted
/// or replaced and a connection to the file now in place do not exclude each other, and the
/// new one would take the old writer's journal (kept under the shared name) for a crashed
/// write's and roll it into the new file. Locking the directory makes them wait for each other.
/// Taken after the connection's lease and given up before it, so that no fork() inherits it.
class DirectoryLock {
 public:
  enum class Mode { shared, exclusive };

  /// Locks the open directory `fd`, waiting up to `busyTimeout` for other processes; fails
  /// (on behalf of the keychain `file`) when one held it longer.
  static std::expected<DirectoryLock, KeychainFailure> take(int fd, Mode mode,
                                                            std::chrono::milliseconds busyTimeout,
                                                            const std::filesystem::path& file);

  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) noexcept : fd_(fd) {}

  int fd_;  ///< not owned; -1 once moved from
};

}  // namespace norvo::platform::keychain
