#include "norvo/support/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "norvo/support/file_descriptor.hpp"

namespace norvo::support {
namespace {

bool isOpen(int fileDescriptor) noexcept {
  return ::fcntl(fileDescriptor, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

StandardStreams occupyClosedStandardStreams() noexcept {
  const StandardStreams streams{isOpen(STDIN_FILENO), isOpen(STDOUT_FILENO)};
  for (int fileDescriptor = STDIN_FILENO; fileDescriptor <= STDERR_FILENO; ++fileDescriptor) {
    if (isOpen(fileDescriptor)) continue;
    FileDescriptor opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (opened.get() == fileDescriptor) {
      opened.release();  // it took the free number itself, and stays there
    } else if (opened.valid()) {
      ::dup2(opened.get(), fileDescriptor);
    }
  }
  return streams;
}

}  // namespace norvo::support
