#include "norvo/support/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "detail/wait_ready.hpp"

namespace norvo::support {

std::expected<void, int> writeAll(int fileDescriptor, std::string_view bytes,
                                  bool waitWhenNotReady) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fileDescriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) {
      errno = EIO;  // no progress and no reason: give up rather than spin
      return std::unexpected(EIO);
    }
    if (errno == EINTR) continue;
    if (waitWhenNotReady && detail::wouldBlock(errno) && detail::waitReady(fileDescriptor, POLLOUT))
      continue;
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace norvo::support
