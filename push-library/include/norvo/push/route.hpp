#pragma once

/// Where a tap on a delivered notification leads, from the sealed message.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "norvo/push/key_store.hpp"

namespace norvo {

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
};

}  // namespace norvo
