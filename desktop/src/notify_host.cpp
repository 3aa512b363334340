#include "norvo/desktop/notify_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>

#include "detail/write_all.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/payload_content.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

using detail::writeAll;

void wipeString(std::string& text) {
  platform::wipe(text.data(), text.size());
  text.clear();
}

// What was decrypted goes once the server has it: title, subtitle and body.
void forget(platform::NotificationContent& content) {
  wipeString(content.title);
  wipeString(content.subtitle);
  wipeString(content.body);
}

void forget(DesktopNotification& notification) {
  wipeString(notification.summary);
  wipeString(notification.body);
}

}  // namespace

NotifyHost::NotifyHost(ExtensionHost& extension, const PushKeyStoring& store,
                       const platform::Logger& logger, std::string onResponse, int outputFd)
    : extension_(extension),
      store_(store),
      logger_(logger),
      onResponse_(std::move(onResponse)),
      outputFd_(outputFd) {}

NotifyHost::~NotifyHost() {
  for (auto& content : waiting_) forget(content);
  reapCommands(/*wait=*/true);
}

ServerEvents NotifyHost::events() {
  // Reported from inside the bus library's dispatch: only queued here, handled after it.
  ServerEvents events;
  events.actionInvoked = [this](std::uint32_t id, std::string key) {
    events_.push_back({Event::Kind::action, id, std::move(key)});
  };
  events.notificationReplied = [this](std::uint32_t id, std::string text) {
    events_.push_back({Event::Kind::reply, id, std::move(text)});
  };
  events.notificationClosed = [this](std::uint32_t id) {
    events_.push_back({Event::Kind::closed, id, {}});
  };
  events.ownerChanged = [this](bool present) {
    events_.push_back({present ? Event::Kind::serverFound : Event::Kind::serverGone, 0, {}});
  };
  return events;
}

int NotifyHost::run(int inputFd, NotificationServer& server) {
  server_ = &server;
  std::string buffered;
  bool discarding = false;  // inside a line that is too long, until its end
  char chunk[65536];
  bool inputOpen = true;
  while (inputOpen && !busLost_) {
    reapCommands(/*wait=*/false);
    const auto now = Clock::now();
    const auto due = server.deadline();
    int timeout = -1;
    if (due != Clock::time_point::max())
      timeout = static_cast<int>(
          std::max<Clock::rep>(0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
    if (!commands_.empty()) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    // A server that owns the name but did not answer is asked again now and then.
    if (!waiting_.empty()) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {server.fd(), server.events(), 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    serveBus();
    if (!waiting_.empty() && server.present()) flushWaiting();
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      inputOpen = false;
      break;
    }
    buffered.append(chunk, static_cast<std::size_t>(got));
    platform::wipe(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = buffered.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = buffered.substr(start, end - start);
      if (discarding) {
        discarding = false;  // the end of the long line; it was counted when it began
        continue;
      }
      handleLine(line);
      if (busLost_) break;
    }
    buffered.erase(0, start);
    if (buffered.size() > platform::maxPayloadLineBytes && !discarding) {
      ++counts_.lines;
      ++counts_.notShown;
      logger_.log("not shown: %{public}s", {"lineTooLong"});
      discarding = true;
    }
    if (discarding) buffered.clear();
  }
  if (!buffered.empty() && !discarding && !busLost_) handleLine(buffered);  // last line, no break

  // Pushes still waiting for a server when the input ends are not shown: say so, each.
  for (auto& content : waiting_) {
    ++counts_.notShown;
    logger_.log("not shown: %{public}s", {"noServerAtEnd"});
    forget(content);
  }
  waiting_.clear();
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

void NotifyHost::handleLine(std::string& line) {
  ++counts_.lines;
  if (line.ends_with('\r')) line.pop_back();
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) {
    ++counts_.notShown;
    logger_.log("not shown: %{public}s", {"notAJsonObject"});
    return;
  }
  // The content as it arrived: what is shown when the extension gives none.
  platform::NotificationContent arrived =
      platform::contentFromPayload(std::move(value.get_object()));

  ExtensionHost::Waiting waiting;
  waiting.fd = server_->fd();
  waiting.events = server_->events();
  waiting.deadline = [this] { return server_->deadline(); };
  waiting.serve = [this] { serveBus(); };
  auto delivered = extension_.deliver(line, waiting);
  wipeString(line);
  if (delivered) {
    show(std::move(*delivered));
    return;
  }
  ++counts_.shownAsArrived;
  logger_.log("extension gave no content: %{public}s; shown as it arrived",
              {name(delivered.error())});
  show(std::move(arrived));
}

void NotifyHost::show(platform::NotificationContent content) {
  // In arrival order: nothing overtakes a push that waits for the server.
  if (waiting_.empty() && tryShow(content)) return;
  if (waiting_.size() >= maxWaiting) {
    ++counts_.notShown;
    logger_.log("not shown: %{public}s", {"tooManyWaiting"});
    forget(waiting_.front());
    waiting_.pop_front();
  }
  if (waiting_.empty()) logger_.log("no notification server; pushes wait for one");
  waiting_.push_back(std::move(content));
}

bool NotifyHost::tryShow(platform::NotificationContent& content) {
  if (!server_->present()) return false;
  const auto capabilities = server_->capabilities();
  if (!capabilities) return false;
  auto notification = DesktopNotification::fromContent(content, *capabilities);
  const auto id = server_->notify(notification);
  forget(notification);
  if (!id && id.error() == NotifyFailure::noServer) return false;
  if (!id) {
    ++counts_.notShown;
    logger_.log("not shown: %{public}s", {"serverRefused"});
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
  while (!waiting_.empty() && tryShow(waiting_.front())) waiting_.pop_front();
}

void NotifyHost::serveBus() {
  if (server_ == nullptr) return;
  if (!server_->process()) {
    busLost_ = true;
    return;
  }
  while (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    handleEvent(event);
  }
}

void NotifyHost::handleEvent(Event& event) {
  switch (event.kind) {
    case Event::Kind::serverFound:
      logger_.log("notification server found");
      flushWaiting();
      return;
    case Event::Kind::serverGone:
      // The ids it gave mean nothing to the next server.
      logger_.log("notification server gone");
      shown_.clear();
      return;
    case Event::Kind::closed:
      shown_.remove(event.id);
      return;
    case Event::Kind::action:
    case Event::Kind::reply:
      break;
  }
  const ShownNotification* shown = shown_.find(event.id, Clock::now());
  if (shown == nullptr) {
    ++counts_.noAnswers;
    logger_.log("no answer: %{public}s", {"unknownNotification"});
    wipeString(event.text);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  if (event.kind == Event::Kind::action)
    answer(answerAction(*shown, event.text, store_, now));
  else
    answer(answerReply(*shown, event.text, store_, now));
  wipeString(event.text);
}

void NotifyHost::answer(const std::expected<boost::json::object, NoAnswer>& result) {
  if (!result) {
    ++counts_.noAnswers;
    logger_.log("no answer: %{public}s", {name(result.error())});
    return;
  }
  std::string line = boost::json::serialize(*result);
  line += '\n';
  writeAnswer(line);
  wipeString(line);
}

void NotifyHost::writeAnswer(const std::string& line) {
  if (onResponse_.empty()) {
    if (writeAll(outputFd_, line)) {
      ++counts_.answers;
      logger_.log("answered");
    } else {
      ++counts_.noAnswers;
      logger_.log(platform::LogLevel::error, "no answer: %{public}s", {"outputClosed"});
    }
    return;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ++counts_.noAnswers;
    logger_.log(platform::LogLevel::error, "no answer: %{public}s", {"commandNotStarted"});
    return;
  }
  const char* argv[] = {"/bin/sh", "-c", onResponse_.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[0], STDIN_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  if (pid < 0) {
    ::close(pipeFds[1]);
    ++counts_.noAnswers;
    logger_.log(platform::LogLevel::error, "no answer: %{public}s", {"commandNotStarted"});
    return;
  }
  // One line fits the pipe's buffer, so this does not wait for the command to read it.
  const bool written = writeAll(pipeFds[1], line);
  ::close(pipeFds[1]);
  commands_.push_back(pid);
  if (written) {
    ++counts_.answers;
    logger_.log("answered");
  } else {
    ++counts_.noAnswers;
    logger_.log(platform::LogLevel::error, "no answer: %{public}s", {"commandClosedInput"});
  }
}

void NotifyHost::reapCommands(bool wait) {
  std::erase_if(commands_, [&](pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return false;
    if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      logger_.log(platform::LogLevel::error, "the response command failed");
    return true;
  });
}

}  // namespace norvo::desktop
