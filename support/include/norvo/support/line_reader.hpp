#pragma once

/// Cutting a stream of bytes into lines of bounded length, for every reader of line-based
/// input: payloads, messages to seal, answers of a child process.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "norvo/platform/bytes.hpp"

namespace norvo::support {

/// What `LineReader::next` found.
enum class LineStatus {
  line,      ///< a whole line
  tooLong,   ///< a line longer than the bound has ended; none of its bytes were kept
  needMore,  ///< every byte given so far is taken; the line in progress goes on
  end,       ///< the input has ended and every line was handed out
};

/// Cuts bytes into lines. A line is the bytes before a newline (the newline dropped) or, once
/// the input has ended, the bytes after the last newline: a last line without its newline is
/// a line all the same. A line longer than `maxLineBytes` is passed over to its end and
/// reported once, as `tooLong`; its bytes are dropped as they come, so it never costs more
/// memory than the bound.
///
/// Bytes come in by reading straight into the reader (`space`, then `commit`; `readFrom` does
/// both for a file descriptor) or by copy (`append`); lines go out with `next`, one at a time,
/// so the caller decides when to read more: a poll(2) loop, a blocking loop, or a loop that
/// answers what it has before it waits. A caller takes lines until `needMore` before it gives
/// more bytes; that keeps the memory held within the bound and two reads.
///
/// What passes through may be secret (decrypted text, messages to seal): the reader's memory
/// is wiped when it is freed, which is also when the line in progress moves to fresh memory to
/// make room. Bytes of lines handed out stay in the reader's memory until then.
///
/// Thread safety: none; one reader at a time.
class LineReader {
 public:
  /// Room made for each read by `space`.
  static constexpr std::size_t defaultReadSize = 64 * 1024;

  explicit LineReader(std::size_t maxLineBytes, std::size_t readSize = defaultReadSize);

  /// Room for `readSize` new bytes; write into it, then `commit` how many were written. Valid
  /// until the next call of any member.
  std::span<char> space();
  /// Takes `count` bytes written into `space`.
  void commit(std::size_t count) noexcept;
  /// Takes a copy of `bytes`.
  void append(std::string_view bytes);
  /// The input has ended: what follows the last newline becomes the last line.
  void endInput() noexcept { ended_ = true; }
  /// Drops the line in progress (its writer went away in the middle of it): the next byte
  /// starts a new line.
  void dropLineInProgress() noexcept {
    begin_ = scanned_ = end_;
    overflowing_ = false;
  }

  /// One read from `fileDescriptor` into the reader (see `readSome`): the bytes read, or the
  /// error number. 0 is the end of input, which the reader marks (`endInput`).
  std::expected<std::size_t, int> readFrom(int fileDescriptor, bool waitWhenNotReady = false);

  /// The next line into `line`, which views the reader's memory until the next call of any
  /// member; or `tooLong`, `needMore` or `end`.
  LineStatus next(std::string_view& line) noexcept;

  /// Whether the line in progress is longer than the bound already, its end not yet read. A
  /// caller that refuses a long line as soon as it is known looks here after a read.
  bool overflowing() const noexcept { return overflowing_; }
  /// How many bytes of the line in progress are held.
  std::size_t pendingBytes() const noexcept { return end_ - begin_; }

 private:
  using Buffer = std::vector<char, platform::WipingAllocator<char>>;

  std::size_t maxLineBytes_;
  std::size_t readSize_;
  Buffer buffer_;
  std::size_t begin_ = 0;    ///< where the line in progress starts
  std::size_t scanned_ = 0;  ///< bytes before this hold no newline (from `begin_` on)
  std::size_t end_ = 0;      ///< bytes held end here
  bool overflowing_ = false;
  bool ended_ = false;
};

}  // namespace norvo::support
