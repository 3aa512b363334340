#pragma once

/// An owned file descriptor, closed when its owner is done with it, and pipes made of two.

#include <expected>
#include <utility>

namespace norvo::support {

/// Owns one file descriptor (or none, -1) and closes it when destroyed or given another.
/// Movable, not copyable. Thread safety: none; one owner at a time.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  /// Takes ownership of `fileDescriptor`; -1 (or any negative value) is none.
  explicit FileDescriptor(int fileDescriptor) noexcept
      : fd_(fileDescriptor < 0 ? -1 : fileDescriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  /// The descriptor, still owned here; -1 when none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  /// Gives the descriptor up without closing it; none is held afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds `fileDescriptor` instead.
  void reset(int fileDescriptor = -1) noexcept;

 private:
  int fd_ = -1;
};

/// The two ends of a pipe.
struct Pipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

/// A new pipe whose ends are closed on exec, so that no child inherits them by accident (a
/// child is given an end on purpose, as its standard input or output). The error number
/// when the system makes none.
std::expected<Pipe, int> makePipe() noexcept;

}  // namespace norvo::support
