#pragma once

// Waiting for a descriptor that another holder set to non-blocking mode.

namespace norvo::support::detail {

/// Whether an error number says "not ready yet" on a non-blocking descriptor.
bool wouldBlock(int error) noexcept;

/// Waits until `fileDescriptor` is ready for `events` (POLLIN, POLLOUT); false, with errno set,
/// when poll(2) itself fails. A descriptor that is closed or in error counts as ready: the
/// next read or write says what is wrong.
bool waitReady(int fileDescriptor, short events) noexcept;

}  // namespace norvo::support::detail
