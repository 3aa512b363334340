#include "norvo/desktop/waiting_pushes.hpp"

#include "detail/forget.hpp"

namespace norvo::desktop {

bool WaitingPushes::push(platform::NotificationContent content) {
  const bool full = !contents_.empty() && contents_.size() >= maxCount_;
  if (full) {
    detail::forget(contents_.front());
    contents_.pop_front();
    ++dropped_;
  }
  contents_.push_back(std::move(content));
  return full;
}

void WaitingPushes::flush(const std::function<bool(platform::NotificationContent&)>& show) {
  while (!contents_.empty() && show(contents_.front())) contents_.pop_front();
}

std::size_t WaitingPushes::clear() {
  const std::size_t count = contents_.size();
  for (auto& content : contents_) detail::forget(content);
  contents_.clear();
  return count;
}

}  // namespace norvo::desktop
