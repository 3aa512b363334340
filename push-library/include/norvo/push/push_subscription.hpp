#pragma once

/// A device's push subscription as applications exchange it:
/// {"endpoint": "...", "keys": {"p256dh": "<base64url>", "auth": "<base64url>"}}.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo {

/// Why a subscription record cannot be used. Names the part at fault, never its value.
enum class SubscriptionError {
  notJson,                     ///< the text is no JSON document
  notAnObject,                 ///< the record, or its "keys", is no JSON object
  endpointMissing,             ///< no "endpoint" string
  endpointNotAbsoluteUrl,      ///< the endpoint is no absolute URL with a host
  keysMissing,                 ///< no "keys" object
  p256dhMissing,               ///< no "keys.p256dh" string
  p256dhNotBase64Url,          ///< the device key is not URL-safe base64
  p256dhNotUncompressedPoint,  ///< the device key is not 65 bytes starting 0x04
  p256dhNotOnCurve,            ///< the device key's coordinates are not on P-256
  authMissing,                 ///< no "keys.auth" string
  authNotBase64Url,            ///< the auth secret is not URL-safe base64
  authNotSixteenBytes,         ///< the auth secret is not 16 bytes
  expirationTimeNotNumber,     ///< "expirationTime" is neither null nor a whole number
};

/// The name of an error (lower camel case), for result lines and logs.
std::string_view name(SubscriptionError error) noexcept;

/// A subscription that can be encrypted for: checked as it is read.
/// Thread safety: a value; copies may be used on any thread.
struct PushSubscription {
  /// Length of the auth secret, in bytes.
  static constexpr std::size_t authLength = 16;

  std::string endpoint;                        ///< absolute URL the messages are posted to
  platform::Bytes p256dh;                      ///< device public key, uncompressed P-256 point
  platform::SecretBytes auth;                  ///< device auth secret, 16 bytes
  std::optional<std::int64_t> expirationTime;  ///< milliseconds since 1970, when given

  /// Reads a subscription's JSON text strictly (see the errors for what is refused). Members
  /// other than these are ignored.
  static std::expected<PushSubscription, SubscriptionError> parse(std::string_view json);
  /// The same, from a JSON value already parsed (a member of a larger record).
  static std::expected<PushSubscription, SubscriptionError> fromJson(
      const boost::json::value& json);

  /// The record's JSON text, in the form it is read; secret, since it holds the auth secret.
  platform::SecretText toJson() const;

  bool operator==(const PushSubscription&) const = default;
};

}  // namespace norvo
