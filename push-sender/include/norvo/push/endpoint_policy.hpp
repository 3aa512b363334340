#pragma once

/// Which push endpoints a server may send to: HTTPS, on a public address, unless the server
/// allows otherwise (tests, a push service of its own on a private network).

#include <optional>
#include <string_view>

namespace norvo {

/// True for an address a request may go to without --allow-insecure-endpoint: not loopback,
/// link-local, private (RFC 1918, unique local, shared address space), unspecified or an IPv4
/// address mapped into IPv6 that is one of those. `address` is numeric (IPv4 or IPv6); text
/// that is no address is not public.
bool isPublicAddress(std::string_view address);

/// Why `endpoint` may not be sent to (a case name), or none. Without `allowInsecure`: the
/// scheme must be https, and a host given as an address, or "localhost", must be public
/// (names are checked again once they are resolved, before the request is sent).
std::optional<std::string_view> endpointRefusal(std::string_view endpoint, bool allowInsecure);

}  // namespace norvo
