#include "norvo/desktop/response_sink.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "detail/write_all.hpp"

namespace norvo::desktop {

std::string_view name(SinkFailure failure) noexcept {
  switch (failure) {
    case SinkFailure::outputClosed:
      return "outputClosed";
    case SinkFailure::commandNotStarted:
      return "commandNotStarted";
    case SinkFailure::commandClosedInput:
      return "commandClosedInput";
  }
  return "unknown";
}

std::expected<void, SinkFailure> ResponseSink::write(std::string_view line) {
  if (!command_.empty()) return runCommand(line);
  if (!detail::writeAll(outputFd_, line)) return std::unexpected(SinkFailure::outputClosed);
  return {};
}

std::expected<void, SinkFailure> ResponseSink::runCommand(std::string_view line) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(SinkFailure::commandNotStarted);
  const char* argv[] = {"/bin/sh", "-c", command_.c_str(), nullptr};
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
    return std::unexpected(SinkFailure::commandNotStarted);
  }
  // One line fits the pipe's buffer, so this does not wait for the command to read it.
  const bool written = detail::writeAll(pipeFds[1], line);
  ::close(pipeFds[1]);
  commands_.push_back(pid);
  if (!written) return std::unexpected(SinkFailure::commandClosedInput);
  return {};
}

std::size_t ResponseSink::reap(bool wait) {
  std::size_t failed = 0;
  std::erase_if(commands_, [&](pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return false;
    if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++failed;
    return true;
  });
  return failed;
}

}  // namespace norvo::desktop
