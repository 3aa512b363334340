#pragma once

/// P-256 (prime256v1) private keys: key agreement for message encryption and ES256 signatures
/// for server identification, over OpenSSL 3.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"

struct evp_pkey_st;

namespace norvo {

/// Length of an uncompressed P-256 point: 0x04, then X and Y of 32 bytes each.
inline constexpr std::size_t p256PointLength = 65;
/// Length of a raw ES256 signature: R and S of 32 bytes each.
inline constexpr std::size_t es256SignatureLength = 64;

/// True when `point` is an uncompressed P-256 point that lies on the curve.
bool isP256Point(platform::ByteView point);

/// A P-256 private key with its public point. The private scalar stays inside OpenSSL's key
/// object, which clears it when freed; its encodings (PEM) come out as secret text.
/// Thread safety: an immutable value after creation; `sharedSecret` and `signEs256` may be
/// called from many threads at once.
class P256PrivateKey {
 public:
  /// A fresh key from OpenSSL's generator; none if it fails.
  static std::optional<P256PrivateKey> generate();
  /// The key whose private scalar is `scalar` (32 big-endian bytes); none for a scalar that
  /// is not a valid key (zero, or not below the group order).
  static std::optional<P256PrivateKey> fromScalar(platform::ByteView scalar);
  /// The key in a PEM text: PKCS #8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY"); none for
  /// anything else, a key of another curve included.
  static std::optional<P256PrivateKey> fromPem(std::string_view pem);

  /// The public point, uncompressed (65 bytes).
  const platform::Bytes& publicPoint() const noexcept { return publicPoint_; }
  /// The key as PKCS #8 PEM text.
  platform::SecretText pem() const;

  /// The ECDH shared secret (the X coordinate, 32 bytes) with the holder of `peerPoint`, an
  /// uncompressed point; none when the point is not on the curve or OpenSSL fails.
  std::optional<platform::SecretBytes> sharedSecret(platform::ByteView peerPoint) const;
  /// ECDSA over SHA-256 of `data`, as the raw 64 bytes R || S that JSON Web Signatures use;
  /// none when OpenSSL fails.
  std::optional<platform::Bytes> signEs256(platform::ByteView data) const;

 private:
  P256PrivateKey(std::shared_ptr<evp_pkey_st> key, platform::Bytes publicPoint) noexcept
      : key_(std::move(key)), publicPoint_(std::move(publicPoint)) {}
  static std::optional<P256PrivateKey> adopt(evp_pkey_st* key);

  std::shared_ptr<evp_pkey_st> key_;  ///< never null; OpenSSL's keys are safe to share read-only
  platform::Bytes publicPoint_;
};

}  // namespace norvo
