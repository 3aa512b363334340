#include "norvo/desktop/shown_notifications.hpp"

#include <algorithm>

namespace norvo::desktop {

void ShownNotifications::dropExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.shownAt > maxAge_; });
}

void ShownNotifications::add(std::uint32_t id, ShownNotification shown) {
  dropExpired(shown.shownAt);
  entries_.insert_or_assign(id, std::move(shown));
  while (entries_.size() > maxCount_) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.shownAt < b.second.shownAt; });
    entries_.erase(oldest);
  }
}

const ShownNotification* ShownNotifications::find(std::uint32_t id,
                                                  std::chrono::steady_clock::time_point now) {
  dropExpired(now);
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace norvo::desktop
