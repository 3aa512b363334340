#include "extension/delivery_slot.hpp"

#include <utility>

namespace norvo::platform::detail {

// Waiters are woken after the lock is released, so that they need not wait for it again.

void DeliverySlot::deliver(NotificationContent content) {
  {
    std::lock_guard guard(mutex_);
    if (closed_ || content_ || failed_) return;
    content_ = std::move(content);
  }
  ready_.notify_all();
}

void DeliverySlot::fail() {
  {
    std::lock_guard guard(mutex_);
    failed_ = true;
  }
  ready_.notify_all();
}

bool DeliverySlot::waitUntil(Clock::time_point deadline) {
  std::unique_lock guard(mutex_);
  return ready_.wait_until(guard, deadline, [this] { return content_.has_value() || failed_; });
}

bool DeliverySlot::hasContent() {
  std::lock_guard guard(mutex_);
  return content_.has_value();
}

std::optional<NotificationContent> DeliverySlot::close() {
  std::lock_guard guard(mutex_);
  closed_ = true;
  return std::exchange(content_, std::nullopt);
}

}  // namespace norvo::platform::detail
