#pragma once

// The extension runtime's input and output: bytes from a file descriptor or a stream (cut
// into lines by the reading turn); answer lines gathered and written a batch at a time.
// Nothing here throws out of a read or a write: a read error ends the input, a write error
// ends the output, and each keeps the error number for the caller's report.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace norvo::platform::detail {

/// Where input bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Up to `space.size()` bytes, waiting for at least one. 0 at the end of input, and after a
  /// read error (kept in `error`): the input ends there.
  virtual std::size_t read(std::span<char> space) noexcept = 0;
  /// Whether `read` would return without waiting.
  virtual bool ready() noexcept = 0;
  /// The errno of the read error that ended the input; 0 when it ended normally.
  int error() const noexcept { return error_; }

 protected:
  int error_ = 0;
};

/// Where answer bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all of `bytes`, waiting as long as the reader needs. False once a write failed
  /// (kept in `error`); nothing is written after that.
  virtual bool write(std::string_view bytes) noexcept = 0;
  /// The errno of the write that failed; 0 while writing works.
  int error() const noexcept { return error_; }

 protected:
  int error_ = 0;
};

/// A file descriptor, blocking or not: interrupted calls are repeated, and one that would
/// block waits in poll(2) until the descriptor is ready.
std::unique_ptr<ByteSource> fileSource(int fileDescriptor);
std::unique_ptr<ByteSink> fileSink(int fileDescriptor);

/// A stream; an exception from its buffer counts as an I/O error (EIO).
std::unique_ptr<ByteSource> streamSource(std::istream& input);
std::unique_ptr<ByteSink> streamSink(std::ostream& output);

/// Gathers answer lines and writes them a batch at a time: when `flush` is called, and
/// whenever a batch grows large. A line is only ever written whole, together with its newline.
/// Thread safety: none; the runtime hands it from thread to thread under its own lock.
class AnswerWriter {
 public:
  explicit AnswerWriter(ByteSink& sink) : sink_(sink) {}

  /// Adds `text` and a newline.
  void line(std::string_view text);
  /// Writes what was gathered; false once writing has failed.
  bool flush() noexcept;
  bool failed() const noexcept { return failed_; }

 private:
  ByteSink& sink_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace norvo::platform::detail
