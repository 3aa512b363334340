#pragma once

/// The desktop host: push payload lines in, one desktop notification each through the hosted
/// extension, and the user's responses out as action requests and routes.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "norvo/desktop/extension_host.hpp"
#include "norvo/desktop/notification_server.hpp"
#include "norvo/desktop/response.hpp"
#include "norvo/desktop/shown_notifications.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::desktop {

/// How many of each outcome a run had. Every input line ends in exactly one of `shown`,
/// `notShown`; `shownAsArrived` counts the shown ones the extension gave no content for.
struct HostCounts {
  std::size_t lines = 0;
  std::size_t shown = 0;
  std::size_t shownAsArrived = 0;
  std::size_t notShown = 0;
  std::size_t answers = 0;    ///< lines written for responses
  std::size_t noAnswers = 0;  ///< responses that gave no line
};

/// Exit statuses of norvo-notify.
namespace hostExit {
inline constexpr int ok = 0;        ///< the input ended
inline constexpr int usage = 2;     ///< bad options or an unusable bundle
inline constexpr int noServer = 3;  ///< no session bus, or no notification server on it
inline constexpr int busLost = 4;   ///< the connection to the session bus was lost
}  // namespace hostExit

/// Everything the host does, on the one thread that calls `run`.
class NotifyHost {
 public:
  /// Pushes waiting for a notification server that went away; beyond it, the oldest are
  /// dropped (logged and counted).
  static constexpr std::size_t maxWaiting = 256;

  /// `onResponse` empty: answers go to `outputFd`; otherwise each answer is the standard
  /// input of `/bin/sh -c onResponse` (the user's own command; the answer never becomes part
  /// of a command line).
  NotifyHost(ExtensionHost& extension, const PushKeyStoring& store, const platform::Logger& logger,
             std::string onResponse, int outputFd);
  NotifyHost(const NotifyHost&) = delete;
  NotifyHost& operator=(const NotifyHost&) = delete;
  ~NotifyHost();

  /// Connects the host to the server's events. Call before `run`, with the server `run` gets.
  ServerEvents events();

  /// Reads payload lines from `inputFd` until it ends; the exit status.
  int run(int inputFd, NotificationServer& server);

  const HostCounts& counts() const noexcept { return counts_; }

 private:
  struct Event {
    enum class Kind { action, reply, closed, serverFound, serverGone } kind;
    std::uint32_t id = 0;
    std::string text;
  };

  void handleLine(std::string& line);
  void show(platform::NotificationContent content);
  bool tryShow(platform::NotificationContent& content);
  void flushWaiting();
  void serveBus();
  void handleEvent(Event& event);
  void answer(const std::expected<boost::json::object, NoAnswer>& result);
  void writeAnswer(const std::string& line);
  void reapCommands(bool wait);

  ExtensionHost& extension_;
  const PushKeyStoring& store_;
  const platform::Logger& logger_;
  std::string onResponse_;
  int outputFd_;
  NotificationServer* server_ = nullptr;
  bool busLost_ = false;
  ShownNotifications shown_;
  std::deque<platform::NotificationContent> waiting_;
  std::deque<Event> events_;
  std::vector<pid_t> commands_;
  HostCounts counts_;
};

}  // namespace norvo::desktop
