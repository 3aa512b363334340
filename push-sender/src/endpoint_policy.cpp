#include "norvo/push/endpoint_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>

namespace norvo {
namespace {

bool isPublicIpv4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;  // this network, private, loopback
  if (a[0] == 169 && a[1] == 254) return false;              // link-local
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;      // private
  if (a[0] == 192 && a[1] == 168) return false;              // private
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;      // shared address space
  if (a[0] >= 224) return false;                             // multicast, reserved
  return true;
}

bool isLowerCaseLocalhost(std::string_view host) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

bool isPublicAddress(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return isPublicIpv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  const bool zeroPrefix = std::all_of(v6.begin(), v6.begin() + 10, [](auto b) { return b == 0; });
  if (zeroPrefix && v6[10] == 0xff && v6[11] == 0xff)  // IPv4 mapped
    return isPublicIpv4({v6[12], v6[13], v6[14], v6[15]});
  if (zeroPrefix && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 &&
      v6[15] <= 1)
    return false;                                             // unspecified, loopback
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // link-local
  if ((v6[0] & 0xfe) == 0xfc) return false;                   // unique local
  if (v6[0] == 0xff) return false;                            // multicast
  return true;
}

std::optional<std::string_view> endpointRefusal(std::string_view endpoint, bool allowInsecure) {
  const auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return "endpointNotUrl";
  std::string scheme(url->scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  if (scheme != "https" && scheme != "http") return "endpointNotHttp";
  if (allowInsecure) return std::nullopt;
  if (scheme != "https") return "insecureEndpoint";
  const auto kind = url->host_type();
  if (kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6) {
    std::string address = url->host_address();
    if (!isPublicAddress(address)) return "privateAddress";
  } else if (isLowerCaseLocalhost(url->host())) {
    return "privateAddress";
  }
  return std::nullopt;
}

}  // namespace norvo
