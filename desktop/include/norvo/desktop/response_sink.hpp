#pragma once

/// Where the host's answers go: each a JSON line written to a descriptor (standard output), or
/// the standard input of a fresh run of the user's command.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/secret_text.hpp"
#include "norvo/support/child_process.hpp"

namespace norvo::desktop {

/// Why an answer did not get out at once.
enum class SinkFailure {
  outputClosed,       ///< the descriptor refused the line (its reader is gone, say)
  commandNotStarted,  ///< the command could not be started
  tooManyWaiting,     ///< every run allowed at once is busy and the queue of answers is full
};

/// The case name, for logs: "outputClosed", "commandNotStarted", "tooManyWaiting".
std::string_view name(SinkFailure failure) noexcept;

/// How the command run for one answer ended.
struct CommandEnd {
  enum class Kind {
    succeeded,    ///< status 0: the answer was delivered
    exited,       ///< another status, in `number`
    signalled,    ///< ended by the signal in `number`
    timedOut,     ///< ran past its time limit and was ended, with its process group
    notStarted,   ///< it could not be started (a waiting answer's turn came)
    closedInput,  ///< its input did not take the whole line
  };
  Kind kind = Kind::succeeded;
  int number = 0;

  bool succeeded() const noexcept { return kind == Kind::succeeded; }
  bool operator==(const CommandEnd&) const = default;
};

/// The case name of a failed end, for logs: "commandFailed" (exited, signalled),
/// "commandTimedOut", "commandNotStarted", "commandClosedInput".
std::string_view name(CommandEnd::Kind kind) noexcept;

/// The bounds on the user's command.
struct CommandLimits {
  /// How long one run may take; past it the run is ended, with its process group.
  std::chrono::duration<double> timeLimit{30.0};
  /// Runs at once; further answers wait, in order.
  std::size_t maxRunning = 8;
  /// Answers waiting for a run; beyond it an answer is refused (`tooManyWaiting`).
  std::size_t maxWaiting = 1024;
};

/// Writes answers whole, to `outputFd` or to `/bin/sh -c command`, one command run per answer
/// (the answer never becomes part of a command line). The runs are bounded in number and in
/// time (`CommandLimits`); answers beyond the runs allowed at once wait in wiped memory. Every
/// answer a command took ends in exactly one `CommandEnd`, reported by `reap`.
/// Thread safety: none; one thread owns it. SIGPIPE must be ignored by the process.
class ResponseSink {
 public:
  /// `command` empty: answers go to `outputFd` (not closed by the sink).
  ResponseSink(std::string command, int outputFd, CommandLimits limits = {})
      : command_(std::move(command)), outputFd_(outputFd), limits_(limits) {}
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;
  /// Runs still going are ended (with their process groups) and collected; waiting answers
  /// are dropped. Call `reap(true)` first to let them finish.
  ~ResponseSink() = default;

  /// Writes one answer line (with its line break): to the descriptor; or to the standard
  /// input of a command started for it (closed after the line), or queued for one when
  /// `maxRunning` run already. An error only for what fails at once.
  std::expected<void, SinkFailure> write(std::string_view line);

  /// Collects the runs that have ended, ends those past their time limit and starts waiting
  /// answers in the slots that came free; how each collected run ended, in the order
  /// collected. With `wait`, goes on until no answer is left, each run still bounded by its
  /// time limit.
  std::vector<CommandEnd> reap(bool wait);

  /// Whether answers go to a command (and so are delivered only once `reap` says so).
  bool runsCommand() const noexcept { return !command_.empty(); }

  /// Whether answers are running or waiting that `reap` has not reported yet.
  bool commandsRunning() const noexcept { return !running_.empty() || !waiting_.empty(); }

 private:
  struct Run {
    support::ChildProcess process;
    std::chrono::steady_clock::time_point deadline;
    bool inputTaken = true;  ///< the whole line went into its input
  };

  /// Starts a run for `line`; false when it could not be started.
  bool start(std::string_view line);
  void collect(std::vector<CommandEnd>& ends);

  std::string command_;
  int outputFd_;
  CommandLimits limits_;
  std::vector<Run> running_;
  std::deque<platform::SecretText> waiting_;
};

}  // namespace norvo::desktop
