#include "norvo/desktop/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace norvo::desktop {
namespace {

// The write end for the handler: a plain number is all a signal handler may safely read.
std::atomic<int> gStopWriteFd{-1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const int fd = gStopWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // full: one is there
  }
  errno = saved;
}

}  // namespace

std::expected<StopSignals, std::string> StopSignals::install() {
  auto pipe = support::makePipe();
  if (!pipe)
    return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(pipe.error()));
  // The handler never blocks on a pipe nobody reads.
  const int flags = ::fcntl(pipe->writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe->writeEnd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(std::string("cannot set up the stop pipe: ") + std::strerror(errno));
  gStopWriteFd.store(pipe->writeEnd.get());
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return StopSignals(std::move(*pipe));
}

StopSignals::~StopSignals() {
  if (pipe_.writeEnd.get() < 0) return;  // moved from
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  gStopWriteFd.store(-1);
}

}  // namespace norvo::desktop
