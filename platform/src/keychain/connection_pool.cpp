#include "connection_pool.hpp"

#include <pthread.h>

#include <cstdlib>

namespace norvo::platform::keychain {

// ---- Lease ----

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), keep_(other.keep_) {}

Lease::~Lease() {
  if (connection_) pool_->giveBack(std::move(connection_), keep_);
}

// ---- ConnectionPool ----

ConnectionPool& ConnectionPool::standard() {
  static ConnectionPool* const pool = [] {
    auto* made = new ConnectionPool;
    std::atexit([] { standard().closeIdle(/*forGood=*/true); });
    ::pthread_atfork([] { standard().holdForFork(); }, [] { standard().endFork(); },
                     [] { standard().endFork(); });
    return made;
  }();
  return *pool;
}

std::optional<Lease> ConnectionPool::takeIdle(const std::string& path, FileIdentity file,
                                              Access access) {
  std::unique_ptr<KeychainConnection> found;
  std::vector<std::unique_ptr<KeychainConnection>> stale;  // closed after the lock is released
  std::lock_guard guard(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->path != path) {
      ++it;
    } else if ((*it)->identity != file) {
      stale.push_back(std::move(*it));
      it = idle_.erase(it);
    } else if (!found && (*it)->access == access) {
      found = std::move(*it);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  if (!found) return std::nullopt;
  ++leased_;
  return Lease(*this, std::move(found));
}

Lease ConnectionPool::lease(std::unique_ptr<KeychainConnection> connection) {
  std::lock_guard guard(mutex_);
  ++leased_;
  return Lease(*this, std::move(connection));
}

void ConnectionPool::giveBack(std::unique_ptr<KeychainConnection> connection, bool keep) noexcept {
  std::unique_ptr<KeychainConnection> evicted;  // closed after the lock is released
  std::unique_lock guard(mutex_);
  if (--leased_ == 0) noLeases_.notify_all();
  if (!keep || closed_ || connection->db.inTransaction()) {
    guard.unlock();
    return;
  }
  try {
    idle_.push_back(std::move(connection));
  } catch (...) {
    return;
  }
  if (idle_.size() > kMaxIdle) {
    evicted = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

void ConnectionPool::closeIdle(bool forGood) noexcept {
  std::vector<std::unique_ptr<KeychainConnection>> closing;  // closed after the lock is released
  std::lock_guard guard(mutex_);
  closing.swap(idle_);
  if (forGood) closed_ = true;
}

void ConnectionPool::holdForFork() noexcept {
  std::unique_lock guard(mutex_);
  noLeases_.wait(guard, [this] { return leased_ == 0; });
  guard.release();
  idle_.clear();
}

void ConnectionPool::endFork() noexcept { mutex_.unlock(); }

}  // namespace norvo::platform::keychain
