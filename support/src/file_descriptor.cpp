#include "norvo/support/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norvo::support {

void FileDescriptor::reset(int fileDescriptor) noexcept {
  // close(2) is not repeated after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fileDescriptor) ::close(fd_);
  fd_ = fileDescriptor < 0 ? -1 : fileDescriptor;
}

std::expected<Pipe, int> makePipe() noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

}  // namespace norvo::support
