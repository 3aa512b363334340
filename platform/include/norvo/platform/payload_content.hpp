#pragma once

/// The notification content the system builds from a push payload, before any service sees it,
/// and the longest payload line the extension and its host take.

#include <boost/json/object.hpp>
#include <cstddef>

#include "norvo/platform/notifications.hpp"

namespace norvo::platform {

/// Longest payload line taken, in bytes, the newline not counted; a longer line is refused.
/// Far above what a push payload may weigh (a few kilobytes), far below what could hurt.
inline constexpr std::size_t maxPayloadLineBytes = 64 * 1024;

/// The content the system builds from a push payload: from "aps", "alert" (a text for the
/// body, or an object with "title", "subtitle", "body", "launch-image"), "category",
/// "thread-id", "target-content-id", "badge" (integer), "sound" (a text, or an object's
/// "name"), "interruption-level" ("passive", "active", "time-sensitive", "critical"),
/// "relevance-score" (number). Values of another kind are left out. The whole payload is
/// the user info (moved in when the caller passes it as an rvalue).
NotificationContent contentFromPayload(boost::json::object payload);

/// Whether the payload asks for a service: "aps" holds "mutable-content" equal to 1.
bool isMutableContent(const boost::json::object& payload) noexcept;

}  // namespace norvo::platform
