#pragma once

/// Message encryption for a push subscription (RFC 8291): a fresh P-256 key pair and salt per
/// message, keys derived from the device's public key and auth secret, one "aes128gcm"
/// record of at most 4096 bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/push/push_subscription.hpp"

namespace norvo {

/// Why a message was not encrypted.
enum class WebPushEncryptError {
  payloadTooLarge,    ///< more than `WebPushEncryption::maxPayloadLength` bytes
  deviceKeyUnusable,  ///< the subscription's key did not agree (no point on the curve)
  internal,           ///< OpenSSL failed (key generation, random bytes, ...)
};

/// The name of an error (lower camel case), for result lines and logs.
std::string_view name(WebPushEncryptError error) noexcept;

/// Stateless; `encrypt` is thread-safe.
struct WebPushEncryption {
  WebPushEncryption() = delete;

  /// The record size written in every message: the whole body fits in it, so push services
  /// that take at most 4096 bytes take every message.
  static constexpr std::uint32_t recordSize = 4096;
  /// The largest body: push services need not take more.
  static constexpr std::size_t maxBodyLength = 4096;
  /// Header (salt, record size, key id length, 65-byte key id), delimiter and tag.
  static constexpr std::size_t overhead = 16 + 4 + 1 + 65 + 1 + 16;
  /// The largest payload, 3993 bytes: anything longer is refused before any request.
  static constexpr std::size_t maxPayloadLength = maxBodyLength - overhead;

  /// The request body that carries `payload` to the device of `subscription`.
  static std::expected<platform::Bytes, WebPushEncryptError> encrypt(
      platform::ByteView payload, const PushSubscription& subscription);
};

}  // namespace norvo
