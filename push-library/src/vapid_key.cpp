#include "norvo/push/vapid_key.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <iterator>

#include "norvo/platform/base64.hpp"

namespace norvo {
namespace {

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerCased(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string_view name(VapidKeyFileError error) noexcept {
  switch (error) {
    case VapidKeyFileError::unreadable:
      return "unreadable";
    case VapidKeyFileError::notP256Key:
      return "notP256Key";
  }
  return "unreadable";
}

std::optional<std::string> vapidAudience(std::string_view endpoint) {
  const auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  const std::string scheme = lowerCased(url->scheme());
  // The host as written, brackets of an address literal included.
  std::string_view host = url->encoded_host_and_port();
  const std::string_view port = url->port();
  if (url->has_port()) host.remove_suffix(port.size() + 1);
  std::string audience = scheme + "://" + lowerCased(host);
  const bool defaultPort =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!defaultPort) audience += ":" + std::string(port);
  return audience;
}

bool isVapidSubject(std::string_view subject) {
  if (startsWithIgnoringCase(subject, "mailto:")) return subject.size() > 7;
  if (startsWithIgnoringCase(subject, "https:")) {
    const auto url = boost::urls::parse_absolute_uri(subject);
    return url && url->has_authority() && !url->encoded_host().empty();
  }
  return false;
}

VapidKey::VapidKey(P256PrivateKey key)
    : key_(std::move(key)), publicKey_(platform::base64UrlEncode(key_.publicPoint())) {}

std::optional<VapidKey> VapidKey::generate() {
  auto key = P256PrivateKey::generate();
  if (!key) return std::nullopt;
  return VapidKey(std::move(*key));
}

std::optional<VapidKey> VapidKey::fromPem(std::string_view pem) {
  auto key = P256PrivateKey::fromPem(pem);
  if (!key) return std::nullopt;
  return VapidKey(std::move(*key));
}

std::expected<VapidKey, VapidKeyFileError> VapidKey::readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(VapidKeyFileError::unreadable);
  // Read into wiped memory, a block at a time: the text is the key.
  platform::SecretText text;
  char block[4096];
  while (file.read(block, sizeof block) || file.gcount() > 0) {
    text.append(std::string_view(block, static_cast<std::size_t>(file.gcount())));
    if (text.size() > 64 * 1024) break;  // no key file is this long
  }
  platform::wipe(block, sizeof block);
  if (file.bad()) return std::unexpected(VapidKeyFileError::unreadable);
  auto key = fromPem(text.reveal());
  if (!key) return std::unexpected(VapidKeyFileError::notP256Key);
  return std::move(*key);
}

std::optional<std::string> VapidKey::token(std::string_view audience, std::string_view subject,
                                           std::chrono::system_clock::time_point expiry) const {
  // {"typ":"JWT","alg":"ES256"}
  static const std::string kHeader =
      platform::base64UrlEncode(platform::bytesOf(R"({"typ":"JWT","alg":"ES256"})"));
  boost::json::object claims;
  claims["aud"] = audience;
  claims["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  claims["sub"] = subject;
  std::string signingInput =
      kHeader + "." + platform::base64UrlEncode(platform::bytesOf(boost::json::serialize(claims)));
  const auto signature = key_.signEs256(platform::bytesOf(signingInput));
  if (!signature) return std::nullopt;
  signingInput += ".";
  signingInput += platform::base64UrlEncode(*signature);
  return signingInput;
}

}  // namespace norvo
