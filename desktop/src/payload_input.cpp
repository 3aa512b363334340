#include "norvo/desktop/payload_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace norvo::desktop {
namespace {

std::string openError(const std::string& path, int error) {
  return "cannot open the input " + path + ": " + std::strerror(error);
}

// Non-blocking: a FIFO opens without a writer, and reads of it never wait in the host's loop.
support::FileDescriptor openForReading(const std::string& path) {
  return support::FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

}  // namespace

std::expected<PayloadInput, std::string> PayloadInput::open(const std::string& path) {
  if (path.empty() || path == "-") return PayloadInput(path, {}, STDIN_FILENO, false);
  support::FileDescriptor opened = openForReading(path);
  if (!opened.valid()) return std::unexpected(openError(path, errno));
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return std::unexpected(openError(path, errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(openError(path, EISDIR));
  const bool fifo = S_ISFIFO(status.st_mode);
  // Anything but a FIFO is read to its end as it comes, as standard input is.
  if (!fifo) {
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(openError(path, errno));
  }
  const int fd = opened.get();
  return PayloadInput(path, std::move(opened), fd, fifo);
}

bool PayloadInput::reopen() {
  if (!fifo_) return false;
  support::FileDescriptor fresh = openForReading(path_);
  if (!fresh.valid()) return false;
  struct stat status {};
  if (::fstat(fresh.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  // One step swaps the open file under the number: the old one stays the reader until then.
  return ::dup3(fresh.get(), fd_, O_CLOEXEC) == fd_;
}

}  // namespace norvo::desktop
