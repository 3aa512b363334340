#pragma once

// Writing a whole line to a pipe: the host's lines to the extension child, its answers to
// standard output and to the response command all go out whole or not at all.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace norvo::desktop::detail {

/// Writes all of `text` to `fd`, going on after interruptions; false when the descriptor
/// refuses (its reader is gone, say) before everything is written.
inline bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace norvo::desktop::detail
