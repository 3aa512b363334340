#pragma once

// The right to read the run's input.

#include <functional>
#include <memory>
#include <string>

#include "detail/line_io.hpp"

namespace norvo::platform::detail {

/// The turn to read the input: whoever holds it reads the next line, and nobody else reads.
/// There is one per run and it is never copied, only moved: from the reading thread to the
/// call it is watched in while a service runs, and back, or on to the thread that takes the
/// request over and reads on. A moved-from turn reads nothing.
///
/// Threads: used by the one thread that holds it.
class ReadingTurn {
 public:
  using Result = LineReader::Result;

  /// Reads `source`, which it owns, in lines of at most `maxBytes` bytes; `beforeWait` runs
  /// on the holder's thread before every read that would wait.
  ReadingTurn(std::unique_ptr<ByteSource> source, std::size_t maxBytes,
              std::function<void()> beforeWait);

  ReadingTurn(ReadingTurn&&) noexcept = default;
  ReadingTurn& operator=(ReadingTurn&&) noexcept = default;
  ReadingTurn(const ReadingTurn&) = delete;
  ReadingTurn& operator=(const ReadingTurn&) = delete;

  /// The next line (see `LineReader::next`); the end for a moved-from turn.
  Result next(std::string& line);

  /// The errno of the read error that ended the input; 0 when it simply ended.
  int error() const noexcept;

 private:
  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<LineReader> lines_;  // reads `source_`, which stays where it is when moved
};

}  // namespace norvo::platform::detail
