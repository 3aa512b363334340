#include "detail/wait_ready.hpp"

#include <poll.h>

#include <cerrno>

namespace norvo::support::detail {

bool wouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

bool waitReady(int fileDescriptor, short events) noexcept {
  pollfd entry{fileDescriptor, events, 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace norvo::support::detail
