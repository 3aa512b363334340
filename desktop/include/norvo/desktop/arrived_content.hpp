#pragma once

/// What the host shows when the extension gives no content for a push (it crashed, hung or
/// grew too large): the push as it arrived, built by the runtime's own rule.

#include <optional>
#include <string_view>

#include "norvo/platform/notifications.hpp"

namespace norvo::desktop {

/// The content of the payload line `line` as it arrived (`platform::contentFromPayload`, the
/// rule the runtime shows an undelivered push by); none when the line is not a JSON object,
/// which the host does not hand to the extension at all.
std::optional<platform::NotificationContent> contentAsArrived(std::string_view line);

}  // namespace norvo::desktop
