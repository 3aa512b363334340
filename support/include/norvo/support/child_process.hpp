#pragma once

/// A child process started from a program file with chosen standard input and output, and
/// waited for (reaped) by its owner.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace norvo::support {

/// How a child ended, as waitpid(2) told: an exit code or the signal that ended it; neither
/// when it could not be waited for (someone else reaped it).
struct ChildStatus {
  std::optional<int> exitCode;
  std::optional<int> signal;

  /// Whether it exited with status 0.
  bool succeeded() const noexcept { return exitCode == 0; }
  bool operator==(const ChildStatus&) const = default;
};

/// What to start.
struct ChildOptions {
  /// The program's path first (no search along PATH), then its arguments.
  std::vector<std::string> arguments;
  /// Descriptors that become the child's standard input and output; -1 keeps the parent's.
  /// Every other descriptor the parent opened with close-on-exec stays out of the child.
  int standardInput = -1;
  int standardOutput = -1;
  /// Starts the child in a process group of its own, so that `kill` also ends whatever it
  /// started in turn.
  bool ownProcessGroup = false;
};

/// A started child: fork(2), then exec of the program in the child. SIGPIPE is set back to
/// its default in the child, so that a parent that ignores it does not pass that on. A
/// program that cannot be executed makes the child exit with status 127, as a shell does.
/// Waited for at most once; a child still running when its owner is destroyed is killed and
/// reaped, so none is left behind as a zombie or an orphan. Movable, not copyable. Thread
/// safety: none; one owner at a time.
class ChildProcess {
 public:
  /// Starts the child; the error number when fork(2) fails (or `arguments` is empty: EINVAL).
  static std::expected<ChildProcess, int> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The child's process id; -1 once it has been reaped.
  pid_t pid() const noexcept { return pid_; }

  /// How it ended, reaping it, when it has ended; none while it runs. Never waits.
  std::optional<ChildStatus> tryWait() noexcept;
  /// Whether it has ended, without reaping it: until it is reaped its id and its process
  /// group's stay reserved, so `kill` still reaches whatever it left running in its group.
  /// True once it has been reaped.
  bool ended() const noexcept;
  /// Waits until it ends and reaps it; after an earlier wait, the status found then.
  ChildStatus wait() noexcept;
  /// Sends `signal` to the child (and to its process group when it has one of its own);
  /// nothing once it has been reaped.
  void kill(int signal) noexcept;

 private:
  ChildProcess(pid_t pid, bool ownProcessGroup) noexcept
      : pid_(pid), ownProcessGroup_(ownProcessGroup) {}
  ChildStatus reaped(int result, int waitStatus) noexcept;
  void end() noexcept;

  pid_t pid_ = -1;
  bool ownProcessGroup_ = false;
  ChildStatus status_;  ///< once reaped
};

}  // namespace norvo::support
