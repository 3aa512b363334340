#pragma once

/// Writing a whole text to a file descriptor: a line goes out whole, or the write failed.

#include <expected>
#include <string_view>

namespace norvo::support {

/// Writes all of `bytes` to `fileDescriptor`, going on after interruptions and partial writes.
/// A descriptor in non-blocking mode that is full waits in poll(2) when `waitWhenNotReady`,
/// and fails with EAGAIN otherwise. On failure the error number (also left in errno): EPIPE
/// when the reader is gone, EIO for a write that made no progress without saying why.
/// Whatever was written before the failure stays written.
std::expected<void, int> writeAll(int fileDescriptor, std::string_view bytes,
                                  bool waitWhenNotReady = false) noexcept;

}  // namespace norvo::support
