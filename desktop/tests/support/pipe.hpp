#pragma once

// A pipe for the desktop tests, both ends closed when it goes. One end can be closed early, as
// a reader or writer that goes away would.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace norvo::desktop::testing {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeReader();
    closeWriter();
  }

  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void closeReader() { close(fds_[0]); }
  void closeWriter() { close(fds_[1]); }

  /// Writes all of `text`, which must fit the pipe's buffer (64 KiB) unless it is read
  /// meanwhile.
  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t written = ::write(fds_[1], text.data(), text.size());
      if (written <= 0) std::abort();
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  /// Everything until the writer is closed.
  std::string readAll() const {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fds_[2] = {-1, -1};
};

}  // namespace norvo::desktop::testing
