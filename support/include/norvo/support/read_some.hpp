#pragma once

/// One read from a file descriptor that goes on after interruptions.

#include <cstddef>
#include <expected>
#include <span>

namespace norvo::support {

/// Reads up to `space.size()` bytes from `fileDescriptor` with one read(2), repeated when a
/// signal interrupts it. A descriptor in non-blocking mode that has nothing yet waits in
/// poll(2) when `waitWhenNotReady`, and fails with EAGAIN otherwise. The bytes read (0 at the
/// end of input), or the error number.
std::expected<std::size_t, int> readSome(int fileDescriptor, std::span<char> space,
                                         bool waitWhenNotReady = false) noexcept;

}  // namespace norvo::support
