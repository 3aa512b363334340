#pragma once

/// The desktop host: push payload lines in, one desktop notification each through the hosted
/// extension, and the user's responses out as action requests and routes.

#include <cstddef>
#include <expected>
#include <string>

#include "norvo/desktop/extension_host.hpp"
#include "norvo/desktop/notification_server.hpp"
#include "norvo/desktop/payload_input.hpp"
#include "norvo/desktop/response.hpp"
#include "norvo/desktop/response_sink.hpp"
#include "norvo/desktop/server_event_queue.hpp"
#include "norvo/desktop/shown_notifications.hpp"
#include "norvo/desktop/waiting_pushes.hpp"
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
  std::size_t answers = 0;    ///< answers delivered: written, or taken by a command that succeeded
  std::size_t noAnswers = 0;  ///< responses that gave no answer, or whose command failed
};

/// Exit statuses of norvo-notify.
namespace hostExit {
inline constexpr int ok = 0;        ///< the input ended
inline constexpr int usage = 2;     ///< bad options or an unusable bundle
inline constexpr int noServer = 3;  ///< no session bus, or no notification server on it
inline constexpr int busLost = 4;   ///< the connection to the session bus was lost
}  // namespace hostExit

/// Puts the parts together: the input's lines (`PayloadLines`) go one at a time through the
/// extension (`ExtensionHost`) to the server (`NotificationServer`), or wait for one
/// (`WaitingPushes`); the server's reports (`ServerEventQueue`) become answers
/// (`answerAction`, `answerReply`) that go out through the `ResponseSink`.
///
/// Threads and events: everything runs on the one thread that calls `run`; the host starts no
/// thread. That thread waits in two places: in `run`'s poll of the input and the bus, and in
/// `ExtensionHost::deliver` while the extension works on a push. In both the bus is dispatched,
/// so the connection stays served, but what the server reports is only queued. Queued reports
/// are acted on (answers written, response commands started, the record of shown notifications
/// kept, waiting pushes shown) at two points only: after each dispatch in `run`'s own loop, and
/// when the extension is done with a push, before that push is shown, so that the record is in
/// step with the server the push goes to. Never while the extension works on a push.
/// Thread safety: none; one thread owns it. SIGPIPE must be ignored by the process.
class NotifyHost {
 public:
  /// Pushes waiting for a notification server that went away; beyond it, the oldest are
  /// dropped (logged and counted).
  static constexpr std::size_t maxWaiting = WaitingPushes::defaultMaxCount;

  /// `onResponse` empty: answers go to `outputFd`; otherwise each answer is the standard
  /// input of `/bin/sh -c onResponse` (the user's own command; the answer never becomes part
  /// of a command line), each run bounded by `commandLimits`.
  NotifyHost(ExtensionHost& extension, const PushKeyStoring& store, const platform::Logger& logger,
             std::string onResponse, int outputFd, CommandLimits commandLimits = {});
  NotifyHost(const NotifyHost&) = delete;
  NotifyHost& operator=(const NotifyHost&) = delete;

  /// Connects the host to the server's events. Call before `run`, with the server `run` gets.
  ServerEvents events() { return events_.handlers(); }

  /// Reads payload lines from `input` until it ends; the exit status. A FIFO's writers may
  /// come and go: a line a writer left unfinished is counted as cut short, and the FIFO is read
  /// on for later writers.
  int run(PayloadInput& input, NotificationServer& server);

  const HostCounts& counts() const noexcept { return counts_; }

 private:
  void handleLine(std::string& line);
  void show(platform::NotificationContent content);
  bool tryShow(platform::NotificationContent& content);
  void flushWaiting();
  bool dispatchBus();
  void serveBus();
  void handleEvents();
  void handleEvent(ServerEvent& event);
  void answer(const std::expected<boost::json::object, NoAnswer>& result);
  void reapCommands(bool wait);

  ExtensionHost& extension_;
  const PushKeyStoring& store_;
  const platform::Logger& logger_;
  ResponseSink responses_;
  NotificationServer* server_ = nullptr;  ///< set while `run` runs
  bool busLost_ = false;
  ShownNotifications shown_;
  WaitingPushes waiting_{maxWaiting};
  ServerEventQueue events_;
  HostCounts counts_;
};

}  // namespace norvo::desktop
