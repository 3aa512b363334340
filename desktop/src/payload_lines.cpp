#include "norvo/desktop/payload_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "norvo/platform/bytes.hpp"

namespace norvo::desktop {

PayloadLines::Read PayloadLines::read() {
  char chunk[65536];
  const ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Read::interrupted;
  if (got <= 0) return Read::ended;
  buffered_.append(chunk, static_cast<std::size_t>(got));
  platform::wipe(chunk, static_cast<std::size_t>(got));
  return Read::data;
}

std::optional<PayloadLines::Line> PayloadLines::next() {
  for (std::size_t end; (end = buffered_.find('\n', start_)) != std::string::npos;) {
    const std::size_t begin = start_;
    start_ = end + 1;
    if (discarding_) {
      discarding_ = false;  // the end of the long line; its news came when it began
      continue;
    }
    std::string text = buffered_.substr(begin, end - begin);
    if (text.ends_with('\r')) text.pop_back();
    return Line{std::move(text)};
  }
  // No whole line left: what remains is the start of the next one.
  buffered_.erase(0, start_);
  start_ = 0;
  if (buffered_.size() > maxLineBytes_ && !discarding_) {
    discarding_ = true;
    buffered_.clear();
    return Line{{}, /*tooLong=*/true};
  }
  if (discarding_) buffered_.clear();
  return std::nullopt;
}

std::optional<std::string> PayloadLines::rest() {
  if (discarding_ || start_ >= buffered_.size()) return std::nullopt;
  std::string text = buffered_.substr(start_);
  buffered_.clear();
  start_ = 0;
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

}  // namespace norvo::desktop
