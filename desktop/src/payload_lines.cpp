#include "norvo/desktop/payload_lines.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "norvo/support/read_some.hpp"

namespace norvo::desktop {
namespace {

std::string withoutCarriageReturn(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

PayloadLines::Read PayloadLines::read() {
  // The end of input is not the reader's to mark yet: `next` gives whole lines only, and the
  // last line without a break waits for `rest`.
  const auto got = support::readSome(fd_, lines_.space());
  if (!got) return got.error() == EAGAIN ? Read::interrupted : Read::ended;
  if (*got == 0) return Read::ended;
  lines_.commit(*got);
  return Read::data;
}

std::optional<PayloadLines::Line> PayloadLines::next() {
  for (;;) {
    std::string_view text;
    switch (lines_.next(text)) {
      case support::LineStatus::line:
        return Line{withoutCarriageReturn(text)};
      case support::LineStatus::tooLong:
        // Its end: the news came when it passed the bound, unless the end came in that read.
        if (std::exchange(toldTooLong_, false)) continue;
        return Line{{}, /*tooLong=*/true};
      case support::LineStatus::needMore:
      case support::LineStatus::end:
        break;
    }
    // No whole line left. One already past the bound is refused now, not when its end comes.
    if (lines_.overflowing() && !toldTooLong_) {
      toldTooLong_ = true;
      return Line{{}, /*tooLong=*/true};
    }
    return std::nullopt;
  }
}

bool PayloadLines::dropCutLine() noexcept {
  const bool cut = lines_.pendingBytes() > 0 && !toldTooLong_;
  lines_.dropLineInProgress();
  toldTooLong_ = false;
  return cut;
}

std::optional<std::string> PayloadLines::rest() {
  lines_.endInput();
  std::string_view text;
  if (lines_.next(text) != support::LineStatus::line) return std::nullopt;
  return withoutCarriageReturn(text);
}

}  // namespace norvo::desktop
