#include "norvo/push/push_subscription.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/p256_key.hpp"

namespace norvo {
namespace {

// A string member, or none when absent or of another kind.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found ? found->if_string() : nullptr;
}

bool isAbsoluteUrl(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  return url && url->has_authority() && !url->encoded_host().empty();
}

}  // namespace

std::string_view name(SubscriptionError error) noexcept {
  switch (error) {
    case SubscriptionError::notJson:
      return "notJson";
    case SubscriptionError::notAnObject:
      return "notAnObject";
    case SubscriptionError::endpointMissing:
      return "endpointMissing";
    case SubscriptionError::endpointNotAbsoluteUrl:
      return "endpointNotAbsoluteUrl";
    case SubscriptionError::keysMissing:
      return "keysMissing";
    case SubscriptionError::p256dhMissing:
      return "p256dhMissing";
    case SubscriptionError::p256dhNotBase64Url:
      return "p256dhNotBase64Url";
    case SubscriptionError::p256dhNotUncompressedPoint:
      return "p256dhNotUncompressedPoint";
    case SubscriptionError::p256dhNotOnCurve:
      return "p256dhNotOnCurve";
    case SubscriptionError::authMissing:
      return "authMissing";
    case SubscriptionError::authNotBase64Url:
      return "authNotBase64Url";
    case SubscriptionError::authNotSixteenBytes:
      return "authNotSixteenBytes";
    case SubscriptionError::expirationTimeNotNumber:
      return "expirationTimeNotNumber";
  }
  return "notJson";
}

std::expected<PushSubscription, SubscriptionError> PushSubscription::parse(std::string_view json) {
  // The text holds the auth secret: the parsed document lives in wiped memory.
  platform::WipingJsonMemory memory;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error, memory.storage());
  if (error) return std::unexpected(SubscriptionError::notJson);
  return fromJson(value);
}

std::expected<PushSubscription, SubscriptionError> PushSubscription::fromJson(
    const boost::json::value& json) {
  const auto* record = json.if_object();
  if (!record) return std::unexpected(SubscriptionError::notAnObject);
  PushSubscription subscription;

  const auto* endpoint = stringMember(*record, "endpoint");
  if (!endpoint) return std::unexpected(SubscriptionError::endpointMissing);
  if (!isAbsoluteUrl(*endpoint)) return std::unexpected(SubscriptionError::endpointNotAbsoluteUrl);
  subscription.endpoint = std::string(*endpoint);

  const auto* keysValue = record->if_contains("keys");
  if (!keysValue) return std::unexpected(SubscriptionError::keysMissing);
  const auto* keys = keysValue->if_object();
  if (!keys) return std::unexpected(SubscriptionError::notAnObject);

  const auto* p256dh = stringMember(*keys, "p256dh");
  if (!p256dh) return std::unexpected(SubscriptionError::p256dhMissing);
  auto point = platform::base64UrlDecode(*p256dh);
  if (!point) return std::unexpected(SubscriptionError::p256dhNotBase64Url);
  if (point->size() != p256PointLength || (*point)[0] != 0x04)
    return std::unexpected(SubscriptionError::p256dhNotUncompressedPoint);
  if (!isP256Point(*point)) return std::unexpected(SubscriptionError::p256dhNotOnCurve);
  subscription.p256dh = std::move(*point);

  const auto* auth = stringMember(*keys, "auth");
  if (!auth) return std::unexpected(SubscriptionError::authMissing);
  auto secret = platform::base64UrlDecodeSecret(*auth);
  if (!secret) return std::unexpected(SubscriptionError::authNotBase64Url);
  if (secret->size() != authLength) return std::unexpected(SubscriptionError::authNotSixteenBytes);
  subscription.auth = std::move(*secret);

  if (const auto* expiration = record->if_contains("expirationTime");
      expiration && !expiration->is_null()) {
    if (const auto* whole = expiration->if_int64()) {
      subscription.expirationTime = *whole;
    } else if (const auto* real = expiration->if_double();
               real && *real >= -9e15 && *real <= 9e15 &&
               *real == static_cast<double>(static_cast<std::int64_t>(*real))) {
      subscription.expirationTime = static_cast<std::int64_t>(*real);
    } else {
      return std::unexpected(SubscriptionError::expirationTimeNotNumber);
    }
  }
  return subscription;
}

platform::SecretText PushSubscription::toJson() const {
  platform::SecretText out;
  out += "{\"endpoint\":";
  platform::appendJson(out, endpoint);
  if (expirationTime) {
    out += ",\"expirationTime\":";
    out += std::to_string(*expirationTime);
  }
  out += ",\"keys\":{\"p256dh\":\"";
  out += platform::base64UrlEncode(p256dh);
  out += "\",\"auth\":\"";
  // The secret's text is written straight into wiped memory, in the standard alphabet, then
  // spelled over into the URL-safe one in place.
  const std::span<char> room = out.extend(platform::base64EncodedLength(auth.size()));
  platform::base64EncodeTo(auth, room.data());
  std::size_t kept = room.size();
  while (kept > 0 && room[kept - 1] == '=') --kept;
  for (char& c : room) c = c == '+' ? '-' : c == '/' ? '_' : c;
  out.truncate(out.size() - (room.size() - kept));
  out += "\"}}";
  return out;
}

}  // namespace norvo
