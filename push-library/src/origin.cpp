#include "norvo/push/origin.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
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

// Appends the Unicode lower case of every code point of `text`; false when it is not valid
// UTF-8.
bool appendLowerCased(std::string& out, std::string_view text) {
  // Schemes and nearly every host are ASCII: no decoding needed, nor any locale.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    return true;
  }
  const auto codePoints = detail::decodeUtf8(text);
  if (!codePoints) return false;
  const locale_t locale = unicodeLocale();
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
  return true;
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

    // Built in place: scheme, "://", host, ":", port.
    std::string canonical;
    canonical.reserve(origin.size() + 8);
    if (!appendLowerCased(canonical, url.scheme())) return std::nullopt;
    const std::size_t schemeLength = canonical.size();
    canonical += "://";
    // Percent-decoded (IPv6 literals keep brackets); a host without escapes is its own text.
    const std::string_view encodedHost = url.encoded_host();
    const bool hostLowered = encodedHost.find('%') == std::string_view::npos
                                 ? appendLowerCased(canonical, encodedHost)
                                 : appendLowerCased(canonical, url.host());
    if (!hostLowered || canonical.size() == schemeLength + 3) return std::nullopt;
    const std::string_view scheme = std::string_view(canonical).substr(0, schemeLength);

    int port = -1;
    if (url.has_port()) {
      // "https://h:" has a port separator without digits: no usable explicit port.
      const auto explicitPort = parsePort(url.port());
      if (!explicitPort) return std::nullopt;
      port = *explicitPort;
    } else if (scheme == "https") {
      port = 443;
    } else if (scheme == "http") {
      port = 80;
    }
    std::array<char, 8> portText{};
    const auto written = std::to_chars(portText.data(), portText.data() + portText.size(), port);
    canonical += ':';
    canonical.append(portText.data(), written.ptr);
    return canonical;
  } catch (...) {  // allocation failure: no canonical form
    return std::nullopt;
  }
}

bool PushOrigin::same(std::string_view a, std::string_view b) {
  const auto first = canonicalOrigin(a);
  if (!first) return false;
  // A server writes its origin the same way in the message as at registration: equal texts
  // have equal forms, and the second parse is saved.
  if (a == b) return true;
  const auto second = canonicalOrigin(b);
  return second && *first == *second;
}

}  // namespace norvo
