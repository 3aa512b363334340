#pragma once

/// What the host keeps of each notification it showed: the payload (with its sealed envelope)
/// and what each offered key means, so that a response can be turned into a request later.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "norvo/desktop/desktop_notification.hpp"

namespace norvo::desktop {

/// One shown notification. Holds no decrypted text: the envelope is reopened on response.
struct ShownNotification {
  boost::json::object userInfo;
  std::map<std::string, OfferedResponse, std::less<>> responses;
  std::optional<PushAction> inlineReplyAction;
  std::chrono::steady_clock::time_point shownAt;
};

/// The notifications the server may still report responses for, keyed by the server's id.
/// Bounded: an entry goes when the server closes its notification, when it is older than
/// `maxAge`, or, oldest first, when more than `maxCount` are kept.
/// Thread safety: none; the host's one thread owns it.
class ShownNotifications {
 public:
  static constexpr std::size_t defaultMaxCount = 256;
  /// A sealed message older than seven days opens no more, so nothing older is worth keeping.
  static constexpr std::chrono::seconds defaultMaxAge{7 * 24 * 3600};

  explicit ShownNotifications(std::size_t maxCount = defaultMaxCount,
                              std::chrono::steady_clock::duration maxAge = defaultMaxAge)
      : maxCount_(maxCount), maxAge_(maxAge) {}

  /// Keeps `shown` under `id`, replacing what was kept under it; drops what is beyond the bounds.
  void add(std::uint32_t id, ShownNotification shown);
  /// The entry under `id`, if kept and not older than the age bound at `now`.
  const ShownNotification* find(std::uint32_t id, std::chrono::steady_clock::time_point now);
  void remove(std::uint32_t id) { entries_.erase(id); }
  void clear() { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }
  /// Drops the entries older than the age bound at `now`.
  void dropExpired(std::chrono::steady_clock::time_point now);

 private:
  std::size_t maxCount_;
  std::chrono::steady_clock::duration maxAge_;
  std::map<std::uint32_t, ShownNotification> entries_;
};

}  // namespace norvo::desktop
