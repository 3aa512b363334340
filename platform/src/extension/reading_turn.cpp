#include "extension/reading_turn.hpp"

#include <span>
#include <string_view>
#include <utility>

namespace norvo::platform::detail {

ReadingTurn::ReadingTurn(std::unique_ptr<ByteSource> source, std::size_t maxBytes,
                         std::function<void()> beforeWait)
    : source_(std::move(source)),
      beforeWait_(std::move(beforeWait)),
      lines_(std::make_unique<support::LineReader>(maxBytes)) {}

ReadingTurn::Result ReadingTurn::next(std::string& line) {
  line.clear();
  if (!lines_) return Result::end;
  for (;;) {
    std::string_view found;
    switch (lines_->next(found)) {
      case support::LineStatus::line:
        line.assign(found);
        return Result::line;
      case support::LineStatus::tooLong:
        return Result::tooLong;
      case support::LineStatus::end:
        return Result::end;
      case support::LineStatus::needMore:
        break;
    }
    if (!source_->ready() && beforeWait_) beforeWait_();
    const std::span<char> space = lines_->space();
    const std::size_t got = source_->read(space);
    lines_->commit(got);
    if (got == 0) lines_->endInput();  // the end of input, or a read error that ends it
  }
}

int ReadingTurn::error() const noexcept { return source_ ? source_->error() : 0; }

}  // namespace norvo::platform::detail
