#pragma once

/// The keychain connections kept open between calls, and the lease of one to a call.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"

namespace norvo::platform::keychain {

class ConnectionPool;

/// A connection held by one call, given back to its pool when the lease ends (kept for the
/// next call unless discarded). The pool outlives its leases.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  KeychainConnection& connection() const noexcept { return *connection_; }
  /// Closes the connection when the lease ends instead of keeping it.
  void discard() noexcept { keep_ = false; }

 private:
  friend class ConnectionPool;
  Lease(ConnectionPool& pool, std::unique_ptr<KeychainConnection> connection) noexcept
      : pool_(&pool), connection_(std::move(connection)) {}

  ConnectionPool* pool_;
  std::unique_ptr<KeychainConnection> connection_;  ///< null once moved from
  bool keep_ = true;
};

/// Opening a connection is most of the cost of a call (SQLite reads the schema), so a
/// connection outlives its call and serves the next call on the same file, from any Keychain
/// of the process, one call at a time. It caches no item: every call runs in a transaction of
/// its own, which sees all that any connection of any process committed before it began.
///
/// Thread safety: every member may be called from any thread; `mutex_` guards the rest.
class ConnectionPool {
 public:
  /// The pool of every Keychain of the process. It is made on first use, never destroyed (a
  /// call may still be running on another thread when the process ends), and installs two
  /// process-wide hooks:
  /// - at exit (`atexit`), it closes its idle connections and keeps no more;
  /// - around every fork() of the process (`pthread_atfork`), whoever calls it (a host starting
  ///   a child process, a test), it waits until no call holds a connection and closes its idle
  ///   connections, in the parent as well as in the child: the child must not inherit SQLite's
  ///   record of connections whose file locks stay with the parent, nor a lock place whose lock
  ///   it would share. So every fork costs the parent its idle connections: its next call opens
  ///   a new one.
  static ConnectionPool& standard();

  /// A pool of its own, without those hooks. It must outlive its leases.
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  /// The idle connection with this access to this very file, leased, if there is one. Idle
  /// connections whose path now names another file are closed.
  std::optional<Lease> takeIdle(const std::string& path, FileIdentity file, Access access);

  /// Leases a connection just opened.
  Lease lease(std::unique_ptr<KeychainConnection> connection);

  /// Closes the idle connections; with `forGood`, keeps none from now on.
  void closeIdle(bool forGood = false) noexcept;

 private:
  friend class Lease;

  // Keeps a connection for the next call, unless it is to be closed (it served a file that is
  // no longer the keychain, or it is in the middle of a transaction after a rollback that
  // failed) or the pool is closed; the oldest idle one goes when too many are.
  void giveBack(std::unique_ptr<KeychainConnection> connection, bool keep) noexcept;

  // Waits until no call holds a connection, so that a child inherits no connection in use
  // (and none of SQLite's lock records for it, nor a locked lock place); idle ones are closed.
  // `mutex_` stays locked across fork() and `endFork` unlocks it in both processes.
  void holdForFork() noexcept;
  void endFork() noexcept;

  // A few, for calls on several threads at once; each holds two file descriptors.
  static constexpr std::size_t kMaxIdle = 4;

  std::mutex mutex_;
  std::condition_variable noLeases_;                       // guarded by mutex_
  std::vector<std::unique_ptr<KeychainConnection>> idle_;  // guarded by mutex_; newest last
  std::size_t leased_ = 0;                                 // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
};

}  // namespace norvo::platform::keychain
