#pragma once

/// The desktop host: push payload lines in, one desktop notification each through the hosted
/// extension, and the user's responses out as action requests and routes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "norvo/desktop/answer_retries.hpp"
#include "norvo/desktop/extension_host.hpp"
#include "norvo/desktop/keychain_watch.hpp"
#include "norvo/desktop/notification_server.hpp"
#include "norvo/desktop/payload_input.hpp"
#include "norvo/desktop/push_road.hpp"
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
inline constexpr int ok = 0;        ///< the input ended (with `stay`: and the notifications went)
inline constexpr int usage = 2;     ///< bad options or an unusable bundle
inline constexpr int noServer = 3;  ///< no session bus, or no notification server on it
inline constexpr int busLost = 4;   ///< the connection to the session bus was lost
/// --unifiedpush: the application's bus name is taken (or the connector cannot be served)
inline constexpr int nameTaken = 5;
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
/// are acted on (answers written, response commands started, answered notifications closed,
/// the record of shown notifications kept, waiting pushes shown) at two points only: after
/// each dispatch in `run`'s own loop, and when the extension is done with a push, before that
/// push is shown, so that the record is in step with the server the push goes to. Never while
/// the extension works on a push.
/// Thread safety: none; one thread owns it. SIGPIPE must be ignored by the process.
class NotifyHost final : private PushRoad {
 public:
  /// Pushes waiting for a notification server that went away; beyond it, the oldest are
  /// dropped (logged and counted).
  static constexpr std::size_t maxWaiting = WaitingPushes::defaultMaxCount;

  /// `onResponse` empty: answers go to `outputFd`; otherwise each answer is the standard
  /// input of `/bin/sh -c onResponse` (the user's own command; the answer never becomes part
  /// of a command line), each run bounded by `commandLimits`. `keychain` watches the keychain
  /// of `store` (its failure observer): a response that finds the keychain busy or unusable
  /// waits (`AnswerRetries`), and the host says once, in words, when the keychain cannot be
  /// used.
  NotifyHost(ExtensionHost& extension, const PushKeyStoring& store, KeychainWatch& keychain,
             const platform::Logger& logger, std::string onResponse, int outputFd,
             CommandLimits commandLimits = {});
  NotifyHost(const NotifyHost&) = delete;
  NotifyHost& operator=(const NotifyHost&) = delete;

  /// Connects the host to the server's events. Call before `run`, with the server `run` gets.
  ServerEvents events() { return events_.handlers(); }

  /// With `stay`, `run` goes on serving the bus after the input ends, until every
  /// notification it showed is closed or its server is gone, so that responses to them are
  /// still answered. Call before `run`.
  void stayAfterInput(bool stay) noexcept { stay_ = stay; }

  /// Pushes also come from `source` (the push distributor's connector), served at the top of
  /// `run`'s loop like the input. With a source, `run` goes on after the input ends, until
  /// `stopFd` (the read end of a pipe a SIGTERM or SIGINT handler writes to) is readable or
  /// the bus is lost. Call before `run`; `source` must outlive it.
  void receiveFrom(PushSource& source, int stopFd) noexcept {
    source_ = &source;
    stopFd_ = stopFd;
  }

  /// Reads payload lines from `input` until it ends; the exit status. A FIFO's writers may
  /// come and go: a line a writer left unfinished is counted as cut short, and the FIFO is read
  /// on for later writers. When the connection to the bus is lost, the pushes read so far that
  /// are not shown are counted as such.
  int run(PayloadInput& input, NotificationServer& server);

  const HostCounts& counts() const noexcept { return counts_; }

 private:
  // The road pushes from the source take (PushRoad).
  void deliver(platform::SecretText& line) override;
  void drop(std::string_view reason) override;
  void tell(const boost::json::object& answer) override;
  const platform::Logger& logger() const override { return logger_; }
  void serveSource();

  void handleLine(std::string& line);
  void notShown(std::string_view reason);
  void stayForResponses();
  void show(platform::NotificationContent content);
  bool tryShow(platform::NotificationContent& content);
  void flushWaiting();
  bool dispatchBus();
  void serveBus();
  void handleEvents();
  void handleEvent(ServerEvent& event);
  void answerWaiting(bool last);
  bool answer(const std::expected<boost::json::object, NoAnswer>& result);
  bool answer(const boost::json::object& result);
  void reapCommands(bool wait);

  ExtensionHost& extension_;
  const PushKeyStoring& store_;
  KeychainWatch& keychain_;
  const platform::Logger& logger_;
  ResponseSink responses_;
  NotificationServer* server_ = nullptr;  ///< set while `run` runs
  bool busLost_ = false;
  bool stay_ = false;
  PushSource* source_ = nullptr;  ///< set by `receiveFrom`
  int stopFd_ = -1;
  ShownNotifications shown_;
  WaitingPushes waiting_{maxWaiting};
  ServerEventQueue events_;
  AnswerRetries waitingAnswers_;
  HostCounts counts_;
};

}  // namespace norvo::desktop
