#pragma once

/// The host's input: push payloads, one per line, read from a descriptor in whatever pieces
/// it gives, with a bound on how much of one line is kept.

#include <cstddef>
#include <optional>
#include <string>

#include "norvo/platform/payload_content.hpp"
#include "norvo/support/line_reader.hpp"

namespace norvo::desktop {

/// Frames the bytes of one descriptor into lines. Reading and framing are separate calls, so
/// that the caller polls the descriptor itself and takes the lines at its own pace.
/// Thread safety: none; one thread owns it. The descriptor is not closed.
class PayloadLines {
 public:
  /// What one `read` found.
  enum class Read {
    data,         ///< bytes came (maybe no whole line yet)
    interrupted,  ///< nothing yet (a signal, or a descriptor that would block): poll again
    ended,        ///< the input ended, or failed as if it had
  };

  /// One framed line: its text without the line break and a carriage return before it, or
  /// the news that a line was too long (its bytes are dropped, up to and with its break).
  struct Line {
    std::string text;
    bool tooLong = false;

    friend bool operator==(const Line&, const Line&) = default;
  };

  /// A line of more than `maxLineBytes` (its carriage return counted, its line break not) is
  /// refused, also when its end comes in the same read as the bytes that take it past the bound.
  explicit PayloadLines(int fd, std::size_t maxLineBytes = platform::maxPayloadLineBytes)
      : fd_(fd), lines_(maxLineBytes) {}

  int fd() const noexcept { return fd_; }

  /// Reads once from the descriptor (up to 64 KiB), appending to what is buffered.
  Read read();

  /// The next whole line read so far, or a too-long line's news; none when no more are
  /// buffered. Lines come in input order; a too-long line's news comes when its buffered part
  /// passes the bound, after every line before it.
  std::optional<Line> next();

  /// Every writer went away (a FIFO's end, which later writers may follow): drops the line in
  /// progress, which none of them will finish. Whether a line was cut short; one already told
  /// as too long is not told again.
  bool dropCutLine() noexcept;

  /// Once the input ended: its last line, when it had no line break. None after a too-long
  /// line, or when nothing is left.
  std::optional<std::string> rest();

 private:
  int fd_;
  support::LineReader lines_;
  /// The line in progress passed the bound before its end came, and its news was given: the
  /// reader's own news of it, when its end comes, is not given again.
  bool toldTooLong_ = false;
};

}  // namespace norvo::desktop
