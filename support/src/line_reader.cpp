#include "norvo/support/line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "norvo/support/read_some.hpp"

namespace norvo::support {

LineReader::LineReader(std::size_t maxLineBytes, std::size_t readSize)
    : maxLineBytes_(maxLineBytes), readSize_(std::max<std::size_t>(readSize, 1)) {}

std::span<char> LineReader::space() {
  if (buffer_.size() - end_ < readSize_) {
    // The line in progress moves to the front of fresh memory; the memory left behind is
    // wiped as it is freed. The first memory holds one read, later ones two, so that moving
    // happens at most once per read's worth of input. The line is at most the bound (a
    // longer one is dropped as it comes, see `next`), so the memory is too.
    const std::size_t held = end_ - begin_;
    const std::size_t reads = buffer_.empty() ? 1 : 2;
    Buffer moved(held + reads * readSize_);
    if (held > 0) std::memcpy(moved.data(), buffer_.data() + begin_, held);
    buffer_.swap(moved);
    scanned_ -= begin_;
    end_ = held;
    begin_ = 0;
  }
  return std::span<char>(buffer_.data() + end_, readSize_);
}

void LineReader::commit(std::size_t count) noexcept { end_ += count; }

void LineReader::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = space();
    const std::size_t count = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), count);
    commit(count);
    bytes.remove_prefix(count);
  }
}

std::expected<std::size_t, int> LineReader::readFrom(int fileDescriptor, bool waitWhenNotReady) {
  const auto got = readSome(fileDescriptor, space(), waitWhenNotReady);
  if (!got) return got;
  if (*got == 0) endInput();
  commit(*got);
  return got;
}

LineStatus LineReader::next(std::string_view& line) noexcept {
  const char* data = buffer_.data();
  const auto* newline =
      scanned_ < end_
          ? static_cast<const char*>(std::memchr(data + scanned_, '\n', end_ - scanned_))
          : nullptr;
  if (newline != nullptr) {
    const std::size_t start = begin_;
    const std::size_t length = static_cast<std::size_t>(newline - data) - start;
    begin_ = scanned_ = start + length + 1;
    if (overflowing_ || length > maxLineBytes_) {
      overflowing_ = false;
      return LineStatus::tooLong;
    }
    line = std::string_view(data + start, length);
    return LineStatus::line;
  }
  scanned_ = end_;
  if (overflowing_ || end_ - begin_ > maxLineBytes_) {
    // Too long whatever follows: its bytes go, and the rest of it as it comes.
    overflowing_ = true;
    begin_ = end_;
  }
  if (!ended_) return LineStatus::needMore;
  if (overflowing_) {
    overflowing_ = false;
    return LineStatus::tooLong;
  }
  if (begin_ == end_) return LineStatus::end;
  line = std::string_view(data + begin_, end_ - begin_);
  begin_ = scanned_ = end_;
  return LineStatus::line;
}

}  // namespace norvo::support
