#pragma once

/// Pushes the extension delivered while no notification server could show them, kept in
/// arrival order until one can.

#include <cstddef>
#include <deque>
#include <functional>

#include "norvo/platform/notifications.hpp"

namespace norvo::desktop {

/// A bounded queue of contents waiting for a notification server. When it is full the oldest
/// is dropped to make room: the newest pushes are the ones worth showing late. A content that
/// leaves without being shown has its text wiped.
/// Thread safety: none; the host's one thread owns it.
class WaitingPushes {
 public:
  static constexpr std::size_t defaultMaxCount = 256;

  explicit WaitingPushes(std::size_t maxCount = defaultMaxCount) : maxCount_(maxCount) {}
  WaitingPushes(const WaitingPushes&) = delete;
  WaitingPushes& operator=(const WaitingPushes&) = delete;
  ~WaitingPushes() { clear(); }

  /// Puts `content` last; when the queue was full, drops the oldest first. Whether one was
  /// dropped.
  bool push(platform::NotificationContent content);

  /// Hands the pushes to `show` in order, each leaving the queue once `show` is done with it
  /// (true: shown, or refused for good); stops at the first one it cannot place yet (false),
  /// which stays first.
  void flush(const std::function<bool(platform::NotificationContent&)>& show);

  /// Drops every waiting push; how many there were.
  std::size_t clear();

  bool empty() const noexcept { return contents_.empty(); }
  std::size_t size() const noexcept { return contents_.size(); }
  /// How many were dropped to make room, over the queue's life.
  std::size_t dropped() const noexcept { return dropped_; }

 private:
  std::size_t maxCount_;
  std::deque<platform::NotificationContent> contents_;
  std::size_t dropped_ = 0;
};

}  // namespace norvo::desktop
