#pragma once

/// The answer lines the connector writes about a device's registration with the push
/// distributor, beside the answers to responses: its subscription, its end, and a refusal.

#include <boost/json/object.hpp>
#include <string_view>

#include "norvo/push/push_registration.hpp"

namespace norvo::desktop {

/// Why a registration was refused: the distributor's reasons, and the connector's own when
/// there is no distributor to ask.
enum class RegistrationRefusal {
  actionRequired,       ///< ACTION_REQUIRED: the distributor needs the user (log in, a limit)
  vapidRequired,        ///< VAPID_REQUIRED: the distributor wants a server key
  unauthorized,         ///< UNAUTHORIZED: the distributor does not let this application register
  network,              ///< NETWORK: no network now; tried again once the distributor is back
  internalError,        ///< INTERNAL_ERROR, an unknown or empty reason, or no answer in time
  noDistributor,        ///< NO_DISTRIBUTOR: no distributor on the bus
  severalDistributors,  ///< SEVERAL_DISTRIBUTORS: more than one, and none chosen
};

/// The reason as the answer line spells it: "ACTION_REQUIRED", ..., "NO_DISTRIBUTOR".
std::string_view reasonName(RegistrationRefusal refusal) noexcept;

/// The refusal a distributor's reason stands for; an unknown one is `internalError`.
RegistrationRefusal refusalFromReason(std::string_view reason) noexcept;

/// The fixed words that tell a person what the refusal means and what to do.
std::string_view words(RegistrationRefusal refusal) noexcept;

/// {"pushSubscription": {"origin", "deviceID", "subscription": {"endpoint", "keys": {"p256dh",
/// "auth"}}}}: what the application hands its server. Made in wiped memory by the caller's
/// `storage` (it holds the auth secret); none while the registration has no endpoint.
std::optional<boost::json::object> subscriptionAnswer(const PushRegistration& registration,
                                                      boost::json::storage_ptr storage);

/// {"pushUnsubscribed": {"origin", "deviceID"}}.
boost::json::object unsubscribedAnswer(std::string_view origin, std::string_view deviceID);

/// {"pushRegistrationFailed": {"origin", "deviceID", "reason", "words"}}.
boost::json::object registrationFailedAnswer(std::string_view origin, std::string_view deviceID,
                                             RegistrationRefusal refusal);

}  // namespace norvo::desktop
