#include "extension/reading_turn.hpp"

#include <utility>

namespace norvo::platform::detail {

ReadingTurn::ReadingTurn(std::unique_ptr<ByteSource> source, std::size_t maxBytes,
                         std::function<void()> beforeWait)
    : source_(std::move(source)),
      lines_(std::make_unique<LineReader>(*source_, maxBytes, std::move(beforeWait))) {}

ReadingTurn::Result ReadingTurn::next(std::string& line) {
  if (!lines_) {
    line.clear();
    return Result::end;
  }
  return lines_->next(line);
}

int ReadingTurn::error() const noexcept { return source_ ? source_->error() : 0; }

}  // namespace norvo::platform::detail
