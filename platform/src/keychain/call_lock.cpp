#include "call_lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "failure.hpp"

namespace norvo::platform::keychain {

std::expected<CallLock, KeychainFailure> CallLock::take(int fd, Mode mode,
                                                        std::chrono::milliseconds busyTimeout,
                                                        const std::filesystem::path& file) {
  if (fd < 0) return CallLock(-1);
  const int operation = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  std::chrono::microseconds pause{100};
  while (::flock(fd, operation) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
      return fail(error == EWOULDBLOCK ? KeychainProblem::locked : KeychainProblem::ioError, file,
                  error);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds{10000});
  }
  return CallLock(fd);
}

CallLock::~CallLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace norvo::platform::keychain
