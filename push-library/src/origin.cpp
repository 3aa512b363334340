#include "norvo/push/origin.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>

#include "detail/case_properties.hpp"
#include "norvo/support/utf8.hpp"

namespace norvo {
namespace {

// glibc's built-in UTF-8 locale carries Unicode's simple case mappings; made once.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

constexpr char32_t kCapitalIWithDotAbove = U'\u0130';
constexpr char32_t kCapitalSigma = U'\u03A3';

// Unicode's Final_Sigma condition: a cased letter comes before the sigma and none after it,
// case-ignorable characters (such as "." and combining marks) skipped on both sides.
bool isFinalSigma(const std::u32string& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && detail::isCaseIgnorable(text[before - 1])) --before;
  if (before == 0 || !detail::isCased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && detail::isCaseIgnorable(text[after])) ++after;
  return after == text.size() || !detail::isCased(text[after]);
}

// Appends the full Unicode lower case of `text`; false when it is not valid UTF-8. Full, not
// code point by code point: two code points are lower-cased other than by their simple
// mapping, and a host that folded them simply would match another host. U+0130 becomes
// "i" and a combining dot above (so "\u0130x" is not "ix"), and a capital sigma becomes the
// final form at the end of a word.
bool appendLowerCased(std::string& out, std::string_view text) {
  // Schemes and nearly every host are ASCII: no decoding needed, nor any locale.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    return true;
  }
  const auto codePoints = support::decodeUtf8(text);
  if (!codePoints) return false;
  const locale_t locale = unicodeLocale();
  for (std::size_t i = 0; i < codePoints->size(); ++i) {
    const char32_t c = (*codePoints)[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == kCapitalIWithDotAbove) {
      out += 'i';
      support::appendUtf8(out, U'\u0307');
    } else if (c == kCapitalSigma && isFinalSigma(*codePoints, i)) {
      support::appendUtf8(out, U'\u03C2');
    } else {
      const auto lower = locale != static_cast<locale_t>(0)
                             ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                             : c;
      support::appendUtf8(out, lower);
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
