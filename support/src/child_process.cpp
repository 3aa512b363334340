#include "norvo/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace norvo::support {
namespace {

// In the child, between fork and exec: only calls that are safe there (no allocation, no
// locks). Makes `from` the descriptor `to`, without close-on-exec.
bool becomes(int from, int to) noexcept {
  if (from < 0) return true;
  if (from == to) {  // dup2 would leave the flag as it is
    const int flags = ::fcntl(from, F_GETFD);
    return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(from, to) == to;
}

[[noreturn]] void runChild(const ChildOptions& options, char* const* argv) noexcept {
  if (options.ownProcessGroup) ::setpgid(0, 0);
  const int input = options.standardInput;
  int output = options.standardOutput;
  // Standard input is set first: an output that is descriptor 0 moves out of its way.
  if (output == STDIN_FILENO && input >= 0 && input != STDIN_FILENO) {
    output = ::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (output < 0) ::_exit(127);
  }
  if (!becomes(input, STDIN_FILENO) || !becomes(output, STDOUT_FILENO)) ::_exit(127);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::start(const ChildOptions& options) {
  if (options.arguments.empty()) return std::unexpected(EINVAL);
  // Everything the child needs is made before fork: after it, only exec-safe calls.
  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 1);
  for (const std::string& argument : options.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) runChild(options, argv.data());
  if (pid < 0) return std::unexpected(errno);
  // Also here, so that no kill of the group can come before the child's own call.
  if (options.ownProcessGroup) ::setpgid(pid, pid);
  return ChildProcess(pid, options.ownProcessGroup);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownProcessGroup_(other.ownProcessGroup_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    ownProcessGroup_ = other.ownProcessGroup_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() noexcept {
  if (pid_ <= 0) return;
  kill(SIGKILL);
  wait();
}

ChildStatus ChildProcess::reaped(int result, int waitStatus) noexcept {
  status_ = ChildStatus{};
  if (result == pid_) {
    if (WIFEXITED(waitStatus)) status_.exitCode = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) status_.signal = WTERMSIG(waitStatus);
  }
  pid_ = -1;  // reaped, or not ours to wait for: never signalled again (its id may be reused)
  return status_;
}

std::optional<ChildStatus> ChildProcess::tryWait() noexcept {
  if (pid_ <= 0) return status_;
  int waitStatus = 0;
  pid_t result;
  while ((result = ::waitpid(pid_, &waitStatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (result == 0) return std::nullopt;
  return reaped(result, waitStatus);
}

bool ChildProcess::ended() const noexcept {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) <
             0 &&
         errno == EINTR) {
  }
  // Nothing to wait for (someone else reaped it) counts as ended; si_pid stays 0 while it runs.
  return result < 0 || info.si_pid != 0;
}

ChildStatus ChildProcess::wait() noexcept {
  if (pid_ <= 0) return status_;
  int waitStatus = 0;
  pid_t result;
  while ((result = ::waitpid(pid_, &waitStatus, 0)) < 0 && errno == EINTR) {
  }
  return reaped(result, waitStatus);
}

void ChildProcess::kill(int signal) noexcept {
  if (pid_ <= 0) return;
  if (ownProcessGroup_) ::kill(-pid_, signal);
  ::kill(pid_, signal);
}

}  // namespace norvo::support
