#include "norvo/desktop/notify_host.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "detail/forget.hpp"
#include "norvo/desktop/arrived_content.hpp"
#include "norvo/desktop/payload_lines.hpp"
#include "norvo/platform/secret_json.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

using detail::forget;
using platform::forgetText;

// How long `run` may sleep in poll: until the bus is due, and briefly while response commands
// are to be collected; a server that owns the name but did not answer is asked again now and
// then while pushes wait for it.
int pollTimeout(Clock::time_point busDue, bool commandsRunning, bool pushesWaiting,
                Clock::time_point answersDue) {
  int timeout = -1;
  const Clock::time_point due = std::min(busDue, answersDue);
  if (due != Clock::time_point::max())
    timeout = static_cast<int>(std::max<Clock::rep>(
        0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
  if (commandsRunning) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
  if (pushesWaiting) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
  return timeout;
}

}  // namespace

NotifyHost::NotifyHost(ExtensionHost& extension, const PushKeyStoring& store,
                       KeychainWatch& keychain, const platform::Logger& logger,
                       std::string onResponse, int outputFd, CommandLimits commandLimits)
    : extension_(extension),
      store_(store),
      keychain_(keychain),
      logger_(logger),
      responses_(std::move(onResponse), outputFd, commandLimits) {}

int NotifyHost::run(PayloadInput& source, NotificationServer& server) {
  server_ = &server;
  const int inputFd = source.fd();
  PayloadLines input(inputFd);
  keychain_.check(store_, logger_);
  // With a source of pushes, the input may end while the host goes on.
  bool inputOpen = true;
  bool stopped = false;
  serveSource();
  while (!busLost_) {
    reapCommands(/*wait=*/false);
    pollfd fds[3] = {{inputOpen ? inputFd : -1, POLLIN, 0},
                     {server.fd(), server.events(), 0},
                     {stopFd_, POLLIN, 0}};
    const Clock::time_point busDue =
        source_ ? std::min(server.deadline(), source_->due()) : server.deadline();
    const int ready = ::poll(fds, 3,
                             pollTimeout(busDue, responses_.commandsRunning(), !waiting_.empty(),
                                         waitingAnswers_.due()));
    if (ready < 0 && errno != EINTR) break;
    serveBus();
    serveSource();
    answerWaiting(/*last=*/false);
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      stopped = true;
      logger_.log("stopped by a signal");
      break;
    }
    if (!waiting_.empty()) {
      // A server the bus started may have ended; the bus may start it again.
      if (server.present())
        flushWaiting();
      else
        server.requestStart();
    }
    if (!inputOpen || ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    const auto read = input.read();
    if (read == PayloadLines::Read::interrupted) continue;
    if (read == PayloadLines::Read::ended && source.outlivesWriters() && source.reopen()) {
      // Every writer of the FIFO went away; a line one left unfinished is not the next one's.
      if (input.dropCutLine()) {
        ++counts_.lines;
        notShown("lineCutShort");
      }
      continue;
    }
    if (read == PayloadLines::Read::ended && source_ != nullptr) {
      if (auto last = input.rest()) handleLine(*last);  // the last line, without a break
      inputOpen = false;
      logger_.log("input ended; receiving pushes from the push distributor until stopped");
      continue;
    }
    if (read == PayloadLines::Read::ended) break;
    // Every whole line read is handled, also once the bus is lost: then it is counted so.
    while (auto line = input.next()) {
      if (line->tooLong) {
        ++counts_.lines;
        notShown("lineTooLong");
        continue;
      }
      handleLine(line->text);
    }
  }
  if (!busLost_ && inputOpen && !stopped)
    if (auto last = input.rest()) handleLine(*last);  // the last line, without a break

  // Pushes still waiting for a server when the input ends are not shown: say so, each.
  for (std::size_t left = waiting_.clear(); left > 0; --left)
    notShown(busLost_ ? "busLost" : "noServerAtEnd");
  if (stay_ && !busLost_ && !stopped) stayForResponses();
  // Responses still waiting for the keychain get one last try, then their reason.
  answerWaiting(/*last=*/true);
  reapCommands(/*wait=*/true);
  logger_.log(
      "input ended: %{public}d lines, %{public}d shown (%{public}d as they arrived), "
      "%{public}d not shown; %{public}d answers, %{public}d responses without one",
      {static_cast<std::int64_t>(counts_.lines), static_cast<std::int64_t>(counts_.shown),
       static_cast<std::int64_t>(counts_.shownAsArrived),
       static_cast<std::int64_t>(counts_.notShown), static_cast<std::int64_t>(counts_.answers),
       static_cast<std::int64_t>(counts_.noAnswers)});
  server_ = nullptr;
  if (busLost_) {
    logger_.log(platform::LogLevel::error, "the connection to the session bus was lost");
    return hostExit::busLost;
  }
  return hostExit::ok;
}

void NotifyHost::serveSource() {
  if (source_ != nullptr && !busLost_) source_->serve(*this);
}

void NotifyHost::deliver(platform::SecretText& line) {
  std::string text(line.reveal());
  line = platform::SecretText();
  handleLine(text);  // wipes `text`
}

void NotifyHost::drop(std::string_view reason) {
  ++counts_.lines;
  notShown(reason);
}

void NotifyHost::tell(const boost::json::object& line) { answer(line); }

void NotifyHost::handleLine(std::string& line) {
  ++counts_.lines;
  if (busLost_) {
    forgetText(line);
    notShown("busLost");
    return;
  }
  // What is shown when the extension gives no content.
  auto arrived = contentAsArrived(line);
  if (!arrived) {
    notShown("notAJsonObject");
    return;
  }

  // While the extension works the bus is only dispatched: its reports wait in the queue.
  ExtensionHost::Waiting waiting;
  waiting.fd = server_->fd();
  waiting.events = server_->events();
  // A lost connection is due at once, so that the dispatch learns of it; after that, never.
  waiting.deadline = [this] { return busLost_ ? Clock::time_point::max() : server_->deadline(); };
  waiting.serve = [this] { dispatchBus(); };
  auto delivered = extension_.deliver(line, waiting);
  forgetText(line);
  // They happened before this push is shown, so they are acted on first.
  handleEvents();
  if (busLost_) {
    if (delivered) forget(*delivered);
    forget(*arrived);
    notShown("busLost");
    return;
  }
  // The extension read the same keychain: when it cannot be used, say so once, in words.
  keychain_.check(store_, logger_);
  if (delivered) {
    show(std::move(*delivered));
    return;
  }
  ++counts_.shownAsArrived;
  logger_.log("extension gave no content: %{public}s; shown as it arrived",
              {name(delivered.error())});
  show(std::move(*arrived));
}

void NotifyHost::notShown(std::string_view reason) {
  ++counts_.notShown;
  logger_.log("not shown: %{public}s", {reason});
}

void NotifyHost::stayForResponses() {
  shown_.dropExpired(Clock::now());
  if (shown_.size() == 0 && waitingAnswers_.empty()) return;
  logger_.log("input ended; serving responses until the shown notifications are closed");
  // The bus alone now: each wake handles what the server reported, until none is left that
  // the user could still press.
  while (!busLost_ && (shown_.size() > 0 || !waitingAnswers_.empty())) {
    reapCommands(/*wait=*/false);
    pollfd fd{server_->fd(), server_->events(), 0};
    const int ready = ::poll(&fd, 1,
                             pollTimeout(server_->deadline(), responses_.commandsRunning(),
                                         /*pushesWaiting=*/false, waitingAnswers_.due()));
    if (ready < 0 && errno != EINTR) break;
    serveBus();
    answerWaiting(/*last=*/false);
    shown_.dropExpired(Clock::now());
  }
}

void NotifyHost::show(platform::NotificationContent content) {
  // In arrival order: nothing overtakes a push that waits for the server.
  if (waiting_.empty() && tryShow(content)) return;
  const bool first = waiting_.empty();
  if (waiting_.push(std::move(content))) notShown("tooManyWaiting");
  if (first) logger_.log("no notification server; pushes wait for one");
}

bool NotifyHost::tryShow(platform::NotificationContent& content) {
  if (!server_->present()) {
    server_->requestStart();
    return false;
  }
  const auto capabilities = server_->capabilities();
  if (!capabilities) return false;
  auto notification = DesktopNotification::fromContent(content, *capabilities);
  const auto id = server_->notify(notification);
  forget(notification);
  if (!id && id.error() == NotifyFailure::noServer) return false;
  if (!id && id.error() == NotifyFailure::busLost) {
    busLost_ = true;
    notShown("busLost");
    forget(content);
    return true;
  }
  if (!id) {
    notShown("serverRefused");
    forget(content);
    return true;
  }
  ++counts_.shown;
  logger_.log("shown");
  shown_.add(*id, ShownNotification{std::move(content.userInfo), std::move(notification.responses),
                                    notification.inlineReplyAction, Clock::now()});
  forget(content);
  return true;
}

void NotifyHost::flushWaiting() {
  waiting_.flush([this](platform::NotificationContent& content) { return tryShow(content); });
}

bool NotifyHost::dispatchBus() {
  if (server_ == nullptr) return false;
  const std::size_t before = events_.size();
  if (server_->process()) return true;
  busLost_ = true;
  events_.truncate(before);
  return false;
}

void NotifyHost::serveBus() {
  if (dispatchBus()) handleEvents();
}

void NotifyHost::handleEvents() {
  while (auto event = events_.pop()) handleEvent(*event);
}

void NotifyHost::handleEvent(ServerEvent& event) {
  using Kind = ServerEvent::Kind;
  switch (event.kind) {
    case Kind::serverFound:
      logger_.log("notification server found");
      flushWaiting();
      return;
    case Kind::serverGone:
      // The ids it gave mean nothing to the next server.
      logger_.log("notification server gone");
      shown_.clear();
      return;
    case Kind::closed:
      shown_.remove(event.id);
      return;
    case Kind::malformed:
      logger_.log("signal ignored: %{public}s", {"malformedSignal"});
      return;
    case Kind::action:
    case Kind::reply:
      break;
  }
  const ShownNotification* shown = shown_.find(event.id, Clock::now());
  if (shown == nullptr) {
    ++counts_.noAnswers;
    logger_.log("no answer: %{public}s", {"unknownNotification"});
    forgetText(event.text);
    return;
  }
  // Answered in order, behind those waiting for the keychain; `waitingAnswers_` forgets the
  // words once the response is answered or given up.
  waitingAnswers_.add(std::move(event), *shown, Clock::now());
  answerWaiting(/*last=*/false);
}

void NotifyHost::answerWaiting(bool last) {
  waitingAnswers_.answer(
      Clock::now(), last,
      [this](const AnswerRetries::Pending& waiting) {
        const auto now = std::chrono::system_clock::now();
        if (waiting.event.kind == ServerEvent::Kind::action)
          return answerAction(waiting.shown, waiting.event.text, store_, now, &keychain_);
        return answerReply(waiting.shown, waiting.event.text, store_, now, &keychain_);
      },
      [this](const AnswerRetries::Pending& waiting, const AnswerRetries::Answer& result) {
        if (!answer(result)) return;
        // Answered once is done: off the screen, and a second press asks nothing again.
        server_->close(waiting.event.id);
        shown_.remove(waiting.event.id);
      });
}

bool NotifyHost::answer(const std::expected<boost::json::object, NoAnswer>& result) {
  if (!result) {
    ++counts_.noAnswers;
    logger_.log("no answer: %{public}s", {name(result.error())});
    return false;
  }
  return answer(*result);
}

bool NotifyHost::answer(const boost::json::object& result) {
  // The answer may hold the words the user typed.
  platform::SecretText line;
  platform::appendJson(line, result);
  line += '\n';
  const auto written = responses_.write(line.reveal());
  if (!written) {
    ++counts_.noAnswers;
    logger_.log(platform::LogLevel::error, "no answer: %{public}s", {name(written.error())});
    return false;
  }
  // An answer handed to a command is delivered only once the command has succeeded; the
  // response is answered all the same, and not asked again.
  if (responses_.runsCommand()) return true;
  ++counts_.answers;
  logger_.log("answered");
  return true;
}

void NotifyHost::reapCommands(bool wait) {
  using Kind = CommandEnd::Kind;
  for (const CommandEnd& end : responses_.reap(wait)) {
    if (end.succeeded()) {
      ++counts_.answers;
      logger_.log("answered");
      continue;
    }
    ++counts_.noAnswers;
    const auto reason = name(end.kind);
    switch (end.kind) {
      case Kind::exited:
        logger_.log(platform::LogLevel::error,
                    "no answer: %{public}s; the response command exited with status %{public}d",
                    {reason, end.number});
        break;
      case Kind::signalled:
        logger_.log(platform::LogLevel::error,
                    "no answer: %{public}s; the response command was ended by signal %{public}d",
                    {reason, end.number});
        break;
      case Kind::timedOut:
        logger_.log(platform::LogLevel::error,
                    "no answer: %{public}s; the response command ran past its time limit and "
                    "was ended",
                    {reason});
        break;
      case Kind::succeeded:
      case Kind::notStarted:
      case Kind::closedInput:
        logger_.log(platform::LogLevel::error, "no answer: %{public}s", {reason});
        break;
    }
  }
}

}  // namespace norvo::desktop
