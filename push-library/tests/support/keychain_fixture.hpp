#pragma once

// Fixtures for the tests of the keychain key store: a throw-away directory for keychain
// files, devices built from a few fields, and child processes as other users of a keychain.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "norvo/push/device.hpp"

namespace norvo::testing {

/// A fresh directory, removed with everything in it when the fixture goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-keychain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A device whose 32 key bytes are all `fill` and whose token is "token-" + `id`.
inline PushDevice deviceWith(std::string id, std::string keyID, std::string origin,
                             std::uint8_t fill = 0x42) {
  std::string token = "token-" + id;
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(32, fill),
                    std::move(origin), std::move(token)};
}

/// What `waitFor` answers for a child that did not exit by itself (killed, crashed).
inline constexpr int kDidNotExit = -1;

/// Runs `body` in a child process, which exits with what it returns (125 if it throws);
/// never returns there. The child must not use the test framework.
inline pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (pid < 0) std::abort();
  return pid;
}

/// The child's exit code, or `kDidNotExit`.
inline int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kDidNotExit;
}

/// Runs `body` to its end in another process, as another program of the user would.
inline int inChildProcess(const std::function<int()>& body) { return waitFor(spawn(body)); }

}  // namespace norvo::testing
