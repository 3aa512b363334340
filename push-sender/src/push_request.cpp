#include "norvo/push/push_request.hpp"

#include <algorithm>

#include "norvo/push/endpoint_policy.hpp"
#include "norvo/push/web_push_encryption.hpp"

namespace norvo {

std::string_view name(Urgency urgency) noexcept {
  switch (urgency) {
    case Urgency::veryLow:
      return "very-low";
    case Urgency::low:
      return "low";
    case Urgency::normal:
      return "normal";
    case Urgency::high:
      return "high";
  }
  return "normal";
}

std::optional<Urgency> parseUrgency(std::string_view word) {
  for (Urgency urgency : {Urgency::veryLow, Urgency::low, Urgency::normal, Urgency::high})
    if (word == name(urgency)) return urgency;
  return std::nullopt;
}

bool isValidTopic(std::string_view topic) {
  return !topic.empty() && topic.size() <= 32 &&
         std::all_of(topic.begin(), topic.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

std::expected<PushRequest, SendOutcome> preparePush(platform::ByteView payload,
                                                    const PushSubscription& subscription,
                                                    VapidAuthorizer& vapid,
                                                    const DeliveryOptions& delivery,
                                                    bool allowInsecureEndpoint,
                                                    std::chrono::system_clock::time_point now) {
  if (const auto refusal = endpointRefusal(subscription.endpoint, allowInsecureEndpoint))
    return std::unexpected(SendOutcome::without(SendResult::refused, *refusal));
  auto body = WebPushEncryption::encrypt(payload, subscription);
  if (!body) {
    const auto result = body.error() == WebPushEncryptError::payloadTooLarge ? SendResult::tooLarge
                        : body.error() == WebPushEncryptError::deviceKeyUnusable
                            ? SendResult::refused
                            : SendResult::failed;
    return std::unexpected(SendOutcome::without(result, name(body.error())));
  }
  auto authorization = vapid.authorization(subscription.endpoint, now);
  if (!authorization)
    return std::unexpected(SendOutcome::without(SendResult::failed, "signingFailed"));
  return PushRequest{subscription.endpoint, std::move(*body), std::move(*authorization), delivery};
}

}  // namespace norvo
