#include "norvo/desktop/response_sink.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How often `reap(true)` looks again at runs that have not ended: a run has no descriptor to
// wait on, and the wait is short beside a command's own time.
constexpr std::chrono::milliseconds kReapInterval{20};

CommandEnd endOf(const support::ChildStatus& status, bool inputTaken) {
  if (!inputTaken) return {CommandEnd::Kind::closedInput, 0};
  if (status.signal) return {CommandEnd::Kind::signalled, *status.signal};
  if (status.exitCode && *status.exitCode != 0) return {CommandEnd::Kind::exited, *status.exitCode};
  // One that could not be waited for (someone else reaped it) is gone, not failed.
  return {};
}

}  // namespace

std::string_view name(SinkFailure failure) noexcept {
  switch (failure) {
    case SinkFailure::outputClosed:
      return "outputClosed";
    case SinkFailure::commandNotStarted:
      return "commandNotStarted";
    case SinkFailure::tooManyWaiting:
      return "tooManyWaiting";
  }
  return "unknown";
}

std::string_view name(CommandEnd::Kind kind) noexcept {
  switch (kind) {
    case CommandEnd::Kind::succeeded:
      return "succeeded";
    case CommandEnd::Kind::exited:
    case CommandEnd::Kind::signalled:
      return "commandFailed";
    case CommandEnd::Kind::timedOut:
      return "commandTimedOut";
    case CommandEnd::Kind::notStarted:
      return "commandNotStarted";
    case CommandEnd::Kind::closedInput:
      return "commandClosedInput";
  }
  return "unknown";
}

std::expected<void, SinkFailure> ResponseSink::write(std::string_view line) {
  if (command_.empty()) {
    if (!support::writeAll(outputFd_, line)) return std::unexpected(SinkFailure::outputClosed);
    return {};
  }
  // In order: nothing overtakes an answer that waits.
  if (waiting_.empty() && running_.size() < limits_.maxRunning) {
    if (!start(line)) return std::unexpected(SinkFailure::commandNotStarted);
    return {};
  }
  if (waiting_.size() >= limits_.maxWaiting) return std::unexpected(SinkFailure::tooManyWaiting);
  waiting_.emplace_back(line);
  return {};
}

bool ResponseSink::start(std::string_view line) {
  auto pipe = support::makePipe();
  if (!pipe) return false;
  support::ChildOptions options;
  options.arguments = {"/bin/sh", "-c", command_};
  options.standardInput = pipe->readEnd.get();
  // So that what it starts in turn is ended with it when it runs out of time.
  options.ownProcessGroup = true;
  auto command = support::ChildProcess::start(options);
  pipe->readEnd.reset();
  if (!command) return false;
  // One line fits the pipe's buffer, so this does not wait for the command to read it.
  const bool written = support::writeAll(pipe->writeEnd.get(), line).has_value();
  pipe->writeEnd.reset();
  const auto limit = std::chrono::duration_cast<Clock::duration>(limits_.timeLimit);
  running_.push_back(Run{std::move(*command), Clock::now() + limit, written});
  return true;
}

void ResponseSink::collect(std::vector<CommandEnd>& ends) {
  const auto now = Clock::now();
  std::erase_if(running_, [&](Run& run) {
    if (const auto status = run.process.tryWait()) {
      ends.push_back(endOf(*status, run.inputTaken));
      return true;
    }
    if (now < run.deadline) return false;
    run.process.kill(SIGKILL);
    run.process.wait();
    ends.push_back({CommandEnd::Kind::timedOut, 0});
    return true;
  });
  while (!waiting_.empty() && running_.size() < limits_.maxRunning) {
    const platform::SecretText line = std::move(waiting_.front());
    waiting_.pop_front();
    if (!start(line.reveal())) ends.push_back({CommandEnd::Kind::notStarted, 0});
  }
}

std::vector<CommandEnd> ResponseSink::reap(bool wait) {
  std::vector<CommandEnd> ends;
  collect(ends);
  while (wait && commandsRunning()) {
    std::this_thread::sleep_for(kReapInterval);
    collect(ends);
  }
  return ends;
}

}  // namespace norvo::desktop
