#include "norvo/desktop/push_answers.hpp"

#include <array>
#include <utility>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo::desktop {
namespace {

struct Refusal {
  RegistrationRefusal refusal;
  std::string_view reason;
  std::string_view words;
};

constexpr std::array<Refusal, 7> kRefusals{{
    {RegistrationRefusal::actionRequired, "ACTION_REQUIRED",
     "the push distributor needs you: open it and log in, or free a registration"},
    {RegistrationRefusal::vapidRequired, "VAPID_REQUIRED",
     "the push distributor only registers applications that name a server key (VAPID)"},
    {RegistrationRefusal::unauthorized, "UNAUTHORIZED",
     "the push distributor does not let this application register"},
    {RegistrationRefusal::network, "NETWORK",
     "the push distributor has no network now; asking again every 30 seconds"},
    {RegistrationRefusal::internalError, "INTERNAL_ERROR",
     "the push distributor failed to register; asking again every 30 seconds"},
    {RegistrationRefusal::noDistributor, "NO_DISTRIBUTOR",
     "no push distributor on the session bus; registering once one starts"},
    {RegistrationRefusal::severalDistributors, "SEVERAL_DISTRIBUTORS",
     "several push distributors on the session bus; choose one with --distributor"},
}};

const Refusal& entry(RegistrationRefusal refusal) noexcept {
  for (const Refusal& r : kRefusals)
    if (r.refusal == refusal) return r;
  return kRefusals[4];  // internalError
}

}  // namespace

std::string_view reasonName(RegistrationRefusal refusal) noexcept { return entry(refusal).reason; }

std::string_view words(RegistrationRefusal refusal) noexcept { return entry(refusal).words; }

RegistrationRefusal refusalFromReason(std::string_view reason) noexcept {
  for (const Refusal& r : kRefusals)
    if (r.reason == reason) return r.refusal;
  return RegistrationRefusal::internalError;
}

std::optional<boost::json::object> subscriptionAnswer(const PushRegistration& registration,
                                                      boost::json::storage_ptr storage) {
  const auto subscription = registration.subscription();
  if (!subscription) return std::nullopt;
  boost::json::object keys(storage);
  keys["p256dh"] = platform::base64UrlEncode(subscription->p256dh);
  // The auth secret's text is made in the answer's own wiped memory.
  std::string auth = platform::base64UrlEncode(subscription->auth);
  keys["auth"] = boost::json::string(auth, storage);
  platform::forgetText(auth);
  boost::json::object inner(storage);
  inner["endpoint"] = subscription->endpoint;
  inner["keys"] = std::move(keys);
  boost::json::object body(storage);
  body["origin"] = registration.origin;
  body["deviceID"] = registration.deviceID;
  body["subscription"] = std::move(inner);
  boost::json::object answer(storage);
  answer["pushSubscription"] = std::move(body);
  return answer;
}

boost::json::object unsubscribedAnswer(std::string_view origin, std::string_view deviceID) {
  boost::json::object body;
  body["origin"] = origin;
  body["deviceID"] = deviceID;
  boost::json::object answer;
  answer["pushUnsubscribed"] = std::move(body);
  return answer;
}

boost::json::object registrationFailedAnswer(std::string_view origin, std::string_view deviceID,
                                             RegistrationRefusal refusal) {
  boost::json::object body;
  body["origin"] = origin;
  body["deviceID"] = deviceID;
  body["reason"] = reasonName(refusal);
  body["words"] = words(refusal);
  boost::json::object answer;
  answer["pushRegistrationFailed"] = std::move(body);
  return answer;
}

}  // namespace norvo::desktop
