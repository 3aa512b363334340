#pragma once

/// One push made ready to send: the encrypted body for a subscription, its Authorization
/// header and the delivery headers (TTL, Urgency, Topic).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/send_outcome.hpp"
#include "norvo/push/vapid_authorizer.hpp"

namespace norvo {

/// How urgently the device should be woken for a message.
enum class Urgency { veryLow, low, normal, high };

/// "very-low", "low", "normal", "high": the header's words.
std::string_view name(Urgency urgency) noexcept;
/// The urgency a header word names; none for another word.
std::optional<Urgency> parseUrgency(std::string_view word);

/// True for a Topic a push service takes: 1 to 32 characters of the URL-safe base64 alphabet.
bool isValidTopic(std::string_view topic);

/// The delivery headers of a push.
struct DeliveryOptions {
  /// How long the push service keeps an undelivered message; always sent (0: deliver now or
  /// drop).
  std::chrono::seconds ttl{std::chrono::hours(24) * 28};
  std::optional<Urgency> urgency;
  /// Replaces an undelivered message of the same topic; checked with `isValidTopic`.
  std::optional<std::string> topic;
};

/// A request ready for the wire.
struct PushRequest {
  std::string endpoint;
  platform::Bytes body;
  std::string authorization;
  DeliveryOptions delivery;
};

/// Encrypts `payload` for `subscription` and signs for its endpoint. The outcome instead when
/// the push cannot be made: the endpoint is not allowed (`refused`, see `endpointRefusal`),
/// the payload is too large (`tooLarge`, before any key is made), or encryption or signing
/// failed.
std::expected<PushRequest, SendOutcome> preparePush(platform::ByteView payload,
                                                    const PushSubscription& subscription,
                                                    VapidAuthorizer& vapid,
                                                    const DeliveryOptions& delivery,
                                                    bool allowInsecureEndpoint,
                                                    std::chrono::system_clock::time_point now);

}  // namespace norvo
