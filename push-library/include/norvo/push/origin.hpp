#pragma once

/// Comparing origins (server URLs) through their canonical form.

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

/// "scheme://host:port" with scheme and host lower-cased and the port explicit (443 for
/// https, 80 for http, -1 for other schemes without one). None for a string that is not a
/// usable server address: unparsable, no scheme, no host, an empty host, or a port that is
/// not a decimal number from 0 to 65535.
std::optional<std::string> canonicalOrigin(std::string_view origin);

/// Stateless; `same` is pure and thread-safe.
struct PushOrigin {
  PushOrigin() = delete;
  /// True exactly when both have a canonical form and the forms are equal.
  static bool same(std::string_view a, std::string_view b);
};

}  // namespace norvo
