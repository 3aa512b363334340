#pragma once

// Where a service's content handler puts its content.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "norvo/platform/notifications.hpp"

namespace norvo::platform::detail {

/// Holds the first content a service delivers. Every later delivery, and any after the
/// runtime has taken the result, is dropped.
///
/// Threads: `deliver` from any thread, as the service's handler may be called from anywhere
/// and also after its call has returned; `fail` from the thread that made the call; `waitUntil`,
/// `hasContent` and `close` from the thread that concludes the request (the reading thread, or
/// the one that took the request over) and `hasContent` from the watchdog too. Shared by
/// `std::shared_ptr` between the handler and the runtime, so a late handler call finds it.
class DeliverySlot {
 public:
  using Clock = std::chrono::steady_clock;

  /// Keeps `content` when it is the first delivery and the slot is still open.
  void deliver(NotificationContent content);

  /// The service failed in a way that can no longer deliver (its entry threw).
  void fail();

  /// True when a content arrived or the service failed before `deadline`.
  bool waitUntil(Clock::time_point deadline);

  /// Whether a content has arrived (and not been taken yet).
  bool hasContent();

  /// Takes what was delivered, if anything, and drops whatever comes later.
  std::optional<NotificationContent> close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;               // signalled on delivery and on failure
  std::optional<NotificationContent> content_;  // guarded by mutex_
  bool failed_ = false;                         // guarded by mutex_
  bool closed_ = false;                         // guarded by mutex_
};

}  // namespace norvo::platform::detail
