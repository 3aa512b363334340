#pragma once

/// The application server's identity for push services (VAPID, RFC 8292): a P-256 key whose
/// public half the application hands to its push service, and the ES256 tokens it signs.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/secret_text.hpp"
#include "norvo/push/p256_key.hpp"

namespace norvo {

/// Why a key file gave no key.
enum class VapidKeyFileError {
  unreadable,  ///< the file could not be opened or read
  notP256Key,  ///< the file holds no unencrypted P-256 private key in PEM
};

/// The name of an error (lower camel case).
std::string_view name(VapidKeyFileError error) noexcept;

/// The audience of the tokens for a push endpoint: its origin, "scheme://host" with the port
/// only when it is not the scheme's default. None for a text that is no absolute URL with a
/// host.
std::optional<std::string> vapidAudience(std::string_view endpoint);

/// True for a contact a push service accepts: a "mailto:" address or an "https:" URL.
bool isVapidSubject(std::string_view subject);

/// The application server's key.
/// Thread safety: immutable after creation; `token` may be called from many threads.
class VapidKey {
 public:
  explicit VapidKey(P256PrivateKey key);

  /// A new key; none when OpenSSL's generator fails.
  static std::optional<VapidKey> generate();
  /// The key in a PEM text (PKCS #8 or SEC 1); none for anything else.
  static std::optional<VapidKey> fromPem(std::string_view pem);
  /// The key in a PEM file.
  static std::expected<VapidKey, VapidKeyFileError> readFile(const std::filesystem::path& path);

  /// The public key, uncompressed point in URL-safe base64 without padding: the application
  /// server key a push subscription is made with, and the "k" of the authorization.
  const std::string& publicKey() const noexcept { return publicKey_; }
  /// The private key as PKCS #8 PEM text.
  platform::SecretText pem() const { return key_.pem(); }

  /// A signed JSON Web Token (ES256) with the claims "aud", "exp" and "sub"; none when signing
  /// fails.
  std::optional<std::string> token(std::string_view audience, std::string_view subject,
                                   std::chrono::system_clock::time_point expiry) const;

 private:
  P256PrivateKey key_;
  std::string publicKey_;
};

}  // namespace norvo
