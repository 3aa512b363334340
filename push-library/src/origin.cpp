#include "norvo/push/origin.hpp"

#include <locale.h>
#include <wctype.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>

#include "detail/utf8.hpp"

namespace norvo {
namespace {

// glibc's built-in UTF-8 locale carries Unicode's simple case mappings; made once.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Unicode lower case of every code point; none when the text is not valid UTF-8.
std::optional<std::string> lowerCased(std::string_view text) {
  const auto codePoints = detail::decodeUtf8(text);
  if (!codePoints) return std::nullopt;
  const locale_t locale = unicodeLocale();
  std::string out;
  out.reserve(text.size());
  for (char32_t c : *codePoints) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      const auto lower = locale != static_cast<locale_t>(0)
                             ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                             : c;
      detail::appendUtf8(out, lower);
    }
  }
  return out;
}

// The port from its text, since the parser's number wraps values above 65535.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::string> canonicalOrigin(std::string_view origin) {
  try {
    const auto parsed = boost::urls::parse_uri_reference(origin);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (!url.has_scheme() || !url.has_authority()) return std::nullopt;

    auto scheme = lowerCased(url.scheme());
    auto host = lowerCased(url.host());  // percent-decoded; IPv6 literals keep brackets
    if (!scheme || !host || host->empty()) return std::nullopt;

    int port = -1;
    if (url.has_port()) {
      // "https://h:" has a port separator without digits: no usable explicit port.
      const auto explicitPort = parsePort(url.port());
      if (!explicitPort) return std::nullopt;
      port = *explicitPort;
    } else if (*scheme == "https") {
      port = 443;
    } else if (*scheme == "http") {
      port = 80;
    }
    return *scheme + "://" + *host + ":" + std::to_string(port);
  } catch (...) {  // allocation failure: no canonical form
    return std::nullopt;
  }
}

bool PushOrigin::same(std::string_view a, std::string_view b) {
  const auto first = canonicalOrigin(a);
  if (!first) return false;
  const auto second = canonicalOrigin(b);
  return second && *first == *second;
}

}  // namespace norvo
