#pragma once

// The right to read the run's input.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "detail/line_io.hpp"
#include "norvo/support/line_reader.hpp"

namespace norvo::platform::detail {

/// The turn to read the input: whoever holds it reads the next line, and nobody else reads.
/// There is one per run and it is never copied, only moved: from the reading thread to the
/// call it is watched in while a service runs, and back, or on to the thread that takes the
/// request over and reads on. A moved-from turn reads nothing.
///
/// Threads: used by the one thread that holds it.
class ReadingTurn {
 public:
  enum class Result { line, tooLong, end };

  /// Reads `source`, which it owns, in lines of at most `maxBytes` bytes; `beforeWait` runs
  /// on the holder's thread before every read that would wait, so whatever the holder owes
  /// for the lines so far can go out first.
  ReadingTurn(std::unique_ptr<ByteSource> source, std::size_t maxBytes,
              std::function<void()> beforeWait);

  ReadingTurn(ReadingTurn&&) noexcept = default;
  ReadingTurn& operator=(ReadingTurn&&) noexcept = default;
  ReadingTurn(const ReadingTurn&) = delete;
  ReadingTurn& operator=(const ReadingTurn&) = delete;

  /// The next line into `line` (see `support::LineReader` for what a line is): `line`, or
  /// `tooLong` for a line beyond the bound, read to its end and not kept (`line` is left
  /// empty); `end` once the input has ended, and for a moved-from turn. A read error ends the
  /// input (see `error`).
  Result next(std::string& line);

  /// The errno of the read error that ended the input; 0 when it simply ended.
  int error() const noexcept;

 private:
  std::unique_ptr<ByteSource> source_;
  std::function<void()> beforeWait_;
  // The lines of `source_`; held apart so that a moved-from turn is known by its absence.
  std::unique_ptr<support::LineReader> lines_;
};

}  // namespace norvo::platform::detail
