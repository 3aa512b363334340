#pragma once

/// A device's registration with the desktop's push distributor, and its stored JSON form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/p256_key.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/web_push_receiver.hpp"

namespace norvo {

/// A device's registration with the desktop's push distributor: what the connector hands the
/// distributor (the token) and what it needs to open the messages sent to the endpoint.
/// The key pair and auth secret are made on this machine and leave it only in the stored form,
/// which is secret text; nothing else prints the private key.
/// Thread safety: a value; copies may be used on any thread.
struct PushRegistration {
  static constexpr std::size_t maxTokenLength = 100;  ///< the distributor's limit

  std::string origin;          ///< the device's origin: one registration per device
  std::string deviceID;        ///< the device's id, for answer lines
  std::string token;           ///< URL-safe random text, at most 100 bytes, never reused
  std::string endpoint;        ///< empty until the distributor gives one
  P256PrivateKey key;          ///< made on this machine; never printed
  platform::SecretBytes auth;  ///< 16 bytes, made on this machine

  /// A fresh registration for `device`: new key pair, auth secret and token; none when the
  /// random source or OpenSSL fails.
  static std::optional<PushRegistration> create(const PushDevice& device);
  /// The subscription an application server encrypts for; none while there is no endpoint.
  std::optional<PushSubscription> subscription() const;
  /// The keys that open messages for this registration.
  std::optional<WebPushReceiver> receiver() const;

  /// The stored form (secret: it holds the private key): "origin", "deviceID", "token",
  /// "endpoint" (empty while there is none), "key" (PKCS #8 PEM), "auth" (standard base64).
  platform::SecretText toJson() const;
  /// Reads the stored form strictly: all six members present as strings, a token of 1 to 100
  /// URL-safe characters, a P-256 key, an auth secret of 16 bytes; other members ignored. None
  /// otherwise, never a partly filled record. Never throws.
  static std::optional<PushRegistration> fromJson(std::string_view json) noexcept;
};

}  // namespace norvo
