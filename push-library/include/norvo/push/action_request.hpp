#pragma once

/// A user's action on a delivered notification, checked against the sealed message.

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/push/category.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

struct PushActionRequest;

/// Why no action request was made: the check that refused, in the order the checks are made.
/// For an application or a support tool that tells the user; the request itself stays none.
struct PushActionRefusal {
  enum class Reason {
    /// The identifier names no action.
    unknownAction,
    /// The envelope is missing or does not open; `openError` says why.
    notOpened,
    /// The message names no conversation.
    noConversation,
    /// The message has no kind, or one that maps to no category.
    noCategory,
    /// The message's category does not offer the action.
    actionNotOffered,
    /// The action takes words here and the trimmed words are empty or absent.
    wordsMissing,
    /// The words are not valid UTF-8.
    wordsNotText,
    /// Memory ran out, or the store failed.
    failed,
  };

  Reason reason;
  /// The decryptor's error, for `notOpened` only.
  std::optional<PushOpenError> openError = std::nullopt;

  bool operator==(const PushActionRefusal&) const = default;
};

/// The reason's case name, e.g. "actionNotOffered".
std::string_view name(PushActionRefusal::Reason reason) noexcept;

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

  /// As `make`, and when there is no request, the check that refused.
  static std::expected<PushActionRequest, PushActionRefusal> makeWithReason(
      std::string_view actionIdentifier, const boost::json::object& userInfo,
      std::optional<std::string_view> words, const PushKeyStoring& store,
      std::chrono::system_clock::time_point now, bool writtenInApp) noexcept;
};

}  // namespace norvo
