#pragma once

/// What the notification server reported, kept until the host is ready to act on it: the bus
/// library reports from inside its dispatch, which may run while the host waits in the middle
/// of a push.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "norvo/desktop/notification_server.hpp"

namespace norvo::desktop {

/// One report of the server.
struct ServerEvent {
  enum class Kind {
    action,       ///< the user pressed the button `text` on notification `id`
    reply,        ///< the user typed `text` into the reply field of notification `id`
    closed,       ///< notification `id` is gone
    serverFound,  ///< a server took the name
    serverGone,   ///< the server left the name
    malformed,    ///< the server sent a signal without the arguments it carries
  };
  Kind kind;
  std::uint32_t id = 0;
  std::string text;

  friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};

/// The server's reports in the order they came. The handlers from `handlers` only append, so
/// nothing is acted on inside the bus library's dispatch; the owner takes the reports out with
/// `pop` when it is ready.
/// Thread safety: none; the thread that dispatches the bus is the one that pops.
class ServerEventQueue {
 public:
  ServerEventQueue() = default;
  ServerEventQueue(const ServerEventQueue&) = delete;
  ServerEventQueue& operator=(const ServerEventQueue&) = delete;

  /// Handlers that append to this queue; it must outlive them.
  ServerEvents handlers();

  /// The oldest report, taken out; none when there is none.
  std::optional<ServerEvent> pop();

  /// Keeps the oldest `count` reports and drops the rest: what a dispatch that failed part way
  /// reported is not acted on.
  void truncate(std::size_t count);

  bool empty() const noexcept { return events_.empty(); }
  std::size_t size() const noexcept { return events_.size(); }

 private:
  std::deque<ServerEvent> events_;
};

}  // namespace norvo::desktop
