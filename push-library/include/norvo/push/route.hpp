#pragma once

/// Where a tap on a delivered notification leads, from the sealed message.

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "norvo/push/key_store.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

/// Why a tap gave no route: the check that refused. For an application or a support tool
/// that tells the user; the route itself stays none.
struct PushRouteRefusal {
  enum class Reason {
    /// The envelope is missing or does not open; `openError` says why.
    notOpened,
    /// The message names no conversation.
    noConversation,
    /// Memory ran out, or the store failed.
    failed,
  };

  Reason reason;
  /// The decryptor's error, for `notOpened` only.
  std::optional<PushOpenError> openError = std::nullopt;

  bool operator==(const PushRouteRefusal&) const = default;
};

/// The reason's case name, e.g. "noConversation".
std::string_view name(PushRouteRefusal::Reason reason) noexcept;

/// The server and conversation a tapped notification belongs to, both from the reopened,
/// origin-tested message. An immutable value, equal field by field.
struct PushRoute {
  std::string origin;
  std::string conversationID;

  bool operator==(const PushRoute&) const = default;

  /// The route, or none when the user info's envelope is missing or does not open at `now`,
  /// or the message names no conversation. The message's kind does not matter. Never throws;
  /// uses nothing shared but the store.
  static std::optional<PushRoute> make(const boost::json::object& userInfo,
                                       const PushKeyStoring& store,
                                       std::chrono::system_clock::time_point now) noexcept;

  /// As `make`, and when there is no route, the check that refused.
  static std::expected<PushRoute, PushRouteRefusal> makeWithReason(
      const boost::json::object& userInfo, const PushKeyStoring& store,
      std::chrono::system_clock::time_point now) noexcept;
};

}  // namespace norvo
