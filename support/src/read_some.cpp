#include "norvo/support/read_some.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "detail/wait_ready.hpp"

namespace norvo::support {

std::expected<std::size_t, int> readSome(int fileDescriptor, std::span<char> space,
                                         bool waitWhenNotReady) noexcept {
  for (;;) {
    const ssize_t got = ::read(fileDescriptor, space.data(), space.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (waitWhenNotReady && detail::wouldBlock(errno) && detail::waitReady(fileDescriptor, POLLIN))
      continue;
    return std::unexpected(errno);
  }
}

}  // namespace norvo::support
