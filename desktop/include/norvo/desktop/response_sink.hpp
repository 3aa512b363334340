#pragma once

/// Where the host's answers go: each a JSON line written to a descriptor (standard output), or
/// the standard input of a fresh run of the user's command.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/support/child_process.hpp"

namespace norvo::desktop {

/// Why an answer did not get out.
enum class SinkFailure {
  outputClosed,        ///< the descriptor refused the line (its reader is gone, say)
  commandNotStarted,   ///< the command could not be started
  commandClosedInput,  ///< the command's input took the line only in part, or not at all
};

/// The case name, for logs: "outputClosed", "commandNotStarted", "commandClosedInput".
std::string_view name(SinkFailure failure) noexcept;

/// Writes answers whole, to `outputFd` or to `/bin/sh -c command`, one command run per answer
/// (the answer never becomes part of a command line). The commands run on their own; the sink
/// keeps their process ids and collects them in `reap`.
/// Thread safety: none; one thread owns it. SIGPIPE must be ignored by the process.
class ResponseSink {
 public:
  /// `command` empty: answers go to `outputFd` (not closed by the sink).
  ResponseSink(std::string command, int outputFd)
      : command_(std::move(command)), outputFd_(outputFd) {}
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;
  /// Waits for the commands still running.
  ~ResponseSink() { reap(/*wait=*/true); }

  /// Writes one answer line (with its line break): to the descriptor, or to the standard input
  /// of a command started for it, whose input is closed after the line.
  std::expected<void, SinkFailure> write(std::string_view line);

  /// Collects the commands that have ended, or with `wait` every one, waiting for them. How
  /// many of those collected ended other than with status 0.
  std::size_t reap(bool wait);

  /// Whether commands were started that `reap` has not collected yet.
  bool commandsRunning() const noexcept { return !commands_.empty(); }

 private:
  std::expected<void, SinkFailure> runCommand(std::string_view line);

  std::string command_;
  int outputFd_;
  std::vector<support::ChildProcess> commands_;
};

}  // namespace norvo::desktop
