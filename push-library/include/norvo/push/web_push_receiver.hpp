#pragma once

/// The device's side of message encryption (RFC 8291): its private key and auth secret in, a
/// message body in, the payload out.

#include <expected>
#include <optional>

#include "norvo/platform/bytes.hpp"
#include "norvo/push/content_coding.hpp"
#include "norvo/push/p256_key.hpp"

namespace norvo {

/// A device's keys for opening the messages sent to its subscription.
/// Thread safety: immutable after creation; `decrypt` may be called from many threads.
class WebPushReceiver {
 public:
  /// From the device's private key and its 16-byte auth secret; none for an auth secret of
  /// another length.
  static std::optional<WebPushReceiver> create(P256PrivateKey key, platform::SecretBytes auth);

  /// The device key to publish in the subscription (uncompressed point).
  const platform::Bytes& publicPoint() const noexcept { return key_.publicPoint(); }
  /// The auth secret to publish in the subscription.
  const platform::SecretBytes& auth() const noexcept { return auth_; }

  /// Opens a message body. Refused, each with its reason: a header cut short, a record size
  /// below 18, a key id that is no P-256 point, more than one record, a record cut short, a
  /// tag that does not verify, a record without its final delimiter. No plaintext is
  /// returned on failure.
  std::expected<platform::SecretBytes, ContentCodingError> decrypt(platform::ByteView body) const;

 private:
  WebPushReceiver(P256PrivateKey key, platform::SecretBytes auth)
      : key_(std::move(key)), auth_(std::move(auth)) {}
  P256PrivateKey key_;
  platform::SecretBytes auth_;
};

}  // namespace norvo
