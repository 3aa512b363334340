// Origin comparison on two strings (the input split at its first line break): `same` is
// symmetric and is exactly the equality of canonical forms, a canonical form has the promised
// shape, another explicit port is never the same origin, and a canonical form that can be read
// again reads as itself when nothing in its host changes meaning on a second reading.

#include "norvo/push/origin.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

using norvo::PushOrigin;
using norvo::fuzz::require;

struct Parts {
  std::string_view scheme;
  std::string_view host;
  int port = 0;
};

// Takes "scheme://host:port" apart; the port is after the last colon, as a host may hold
// colons (an IPv6 literal) but a port never does.
Parts partsOf(std::string_view canonical) {
  const auto schemeEnd = canonical.find("://");
  require(schemeEnd != std::string_view::npos && schemeEnd > 0);
  const auto portStart = canonical.rfind(':');
  require(portStart > schemeEnd + 3);
  Parts parts{canonical.substr(0, schemeEnd),
              canonical.substr(schemeEnd + 3, portStart - schemeEnd - 3), 0};
  const std::string_view portText = canonical.substr(portStart + 1);
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), parts.port);
  require(error == std::errc() && end == portText.data() + portText.size());
  return parts;
}

bool hasUpperAscii(std::string_view text) {
  return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

// A decoded host holding a delimiter or a "%" reads differently as part of a URL again
// ("a%40b" decodes to "a@b", which reads as user "a" at host "b"); a bracketed IP literal
// keeps its colons inside the brackets.
bool readsAgainAsItself(std::string_view host) {
  if (host.find_first_of("/?#@%") != std::string_view::npos) return false;
  if (host.starts_with('['))
    return host.find('[', 1) == std::string_view::npos && host.find(']') == host.size() - 1;
  return host.find_first_of(":[]") == std::string_view::npos;
}

void checkCanonical(std::string_view origin, const std::string& canonical) {
  require(PushOrigin::same(origin, origin));
  const Parts parts = partsOf(canonical);
  require(!parts.host.empty() && !hasUpperAscii(parts.scheme) && !hasUpperAscii(parts.host));
  require(parts.port >= -1 && parts.port <= 65535);
  if (parts.port == -1) require(parts.scheme != "https" && parts.scheme != "http");

  // The same server on any other port is another origin.
  const int otherPort = parts.port == 65535 ? 1 : parts.port + 1;
  const std::string elsewhere =
      std::string(parts.scheme) + "://" + std::string(parts.host) + ":" + std::to_string(otherPort);
  require(!PushOrigin::same(origin, elsewhere));
  require(!PushOrigin::same(elsewhere, origin));

  // The canonical form of a canonical form: often none (a port of -1 is no URL port, a
  // non-ASCII host is no URL host); when there is one and the host reads back unchanged, it
  // is the form itself. Default ports are explicit in the form, so they change nothing.
  const auto again = norvo::canonicalOrigin(canonical);
  if (again && readsAgainAsItself(parts.host)) require(*again == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [a, b] = norvo::fuzz::splitFirst(norvo::fuzz::textOf(data, size));
  const std::optional<std::string> ca = norvo::canonicalOrigin(a);
  const std::optional<std::string> cb = norvo::canonicalOrigin(b);

  const bool same = PushOrigin::same(a, b);
  require(same == PushOrigin::same(b, a));
  require(same == (ca && cb && *ca == *cb));
  if (!ca) require(!PushOrigin::same(a, a));
  if (ca) checkCanonical(a, *ca);
  if (cb) checkCanonical(b, *cb);
  return 0;
}
