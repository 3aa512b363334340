#pragma once

/// Where the host reads its payload lines: standard input, a file read to its end, or a FIFO
/// that senders may come to and leave.

#include <expected>
#include <string>

#include "norvo/support/file_descriptor.hpp"

namespace norvo::desktop {

/// The input, opened. Its descriptor number stays the same for as long as it lives, also when
/// a FIFO is opened anew. Movable, not copyable. Thread safety: none; one owner at a time.
class PayloadInput {
 public:
  /// "" or "-" is standard input (not owned). A FIFO is opened for reading only, without
  /// waiting for a writer, so that the end of each writer's input shows; anything else is read
  /// to its end. A folder is refused. The error is one line naming the path and the system's
  /// reason.
  static std::expected<PayloadInput, std::string> open(const std::string& path);

  int fd() const noexcept { return fd_; }

  /// Whether its end is only that every writer has gone: a FIFO, which later writers may
  /// still open.
  bool outlivesWriters() const noexcept { return fifo_; }

  /// For a FIFO whose writers have all gone: opens it anew under the same descriptor number,
  /// so that the next writers' end shows again. The FIFO is never without a reader meanwhile,
  /// so a writer that comes now loses nothing. False when it cannot be opened.
  bool reopen();

 private:
  PayloadInput(std::string path, support::FileDescriptor owned, int fd, bool fifo)
      : path_(std::move(path)), owned_(std::move(owned)), fd_(fd), fifo_(fifo) {}

  std::string path_;
  support::FileDescriptor owned_;  ///< none for standard input
  int fd_;
  bool fifo_;
};

}  // namespace norvo::desktop
