#pragma once

/// A user's action on a delivered notification, checked against the sealed message.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/push/category.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo {

/// Which action, on which conversation of which server, with which words. Everything but
/// the action and the words comes from the reopened, origin-tested message, never from the
/// payload's clear fields. An immutable value, equal field by field.
struct PushActionRequest {
  PushAction action;
  std::string origin;
  std::string conversationID;
  /// The typed text without surrounding whitespace; present only for an action that takes
  /// words when the categories were built with `writtenInApp` false, and then never empty.
  std::optional<std::string> words;

  bool operator==(const PushActionRequest&) const = default;

  /// The request, or none when: the identifier names no action (tested before anything is
  /// opened); the user info's envelope is missing or does not open at `now`; the message
  /// names no conversation, or a kind whose category does not offer the action; the action
  /// takes words here and the trimmed words are empty or absent; or the words are not valid
  /// UTF-8. Words given to an action that takes none here are dropped. Never throws; uses
  /// nothing shared but the store.
  static std::optional<PushActionRequest> make(std::string_view actionIdentifier,
                                               const boost::json::object& userInfo,
                                               std::optional<std::string_view> words,
                                               const PushKeyStoring& store,
                                               std::chrono::system_clock::time_point now,
                                               bool writtenInApp) noexcept;
};

}  // namespace norvo
