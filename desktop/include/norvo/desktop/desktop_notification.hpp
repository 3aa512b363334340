#pragma once

/// One delivered notification content as the desktop's notification server is asked to show
/// it: summary, body, buttons and hints, fitted to what the server can do.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/notifications.hpp"
#include "norvo/push/category.hpp"

namespace norvo::desktop {

/// What the notification server said it can do, from its capability list.
struct ServerCapabilities {
  /// "actions": the server shows buttons and reports which one was pressed.
  bool actions = false;
  /// "body-markup": the server renders markup in the body, so message text must be escaped.
  bool bodyMarkup = false;
  /// "inline-reply": the server takes typed text and reports it with NotificationReplied.
  bool inlineReply = false;

  bool operator==(const ServerCapabilities&) const = default;

  static ServerCapabilities fromList(const std::vector<std::string>& capabilities);
};

/// The action key a tap on the notification itself reports.
inline constexpr std::string_view kTapActionKey = "default";
/// The action key of the server's inline reply field.
inline constexpr std::string_view kInlineReplyActionKey = "inline-reply";

/// What pressing one offered action key means.
struct OfferedResponse {
  enum class Kind {
    tap,               ///< the notification itself: a route
    action,            ///< a button of the category: an action request
    openConversation,  ///< a text-input button the server cannot take text for: a route
  };
  Kind kind = Kind::tap;
  std::optional<PushAction> action;  ///< for `action`

  bool operator==(const OfferedResponse&) const = default;
};

/// The arguments of one Notify call, and what each offered key means.
struct DesktopNotification {
  static constexpr std::string_view appName = "Norvo";
  static constexpr std::string_view hintCategory = "im.received";
  static constexpr std::string_view desktopEntry = "norvo";
  /// The label of the tap action, for servers that show it.
  static constexpr std::string_view tapTitle = "Open";
  /// The sound-name hint for a content that has a sound: the themed sound of a new message.
  static constexpr std::string_view soundName = "message-new-instant";

  std::string summary;
  std::string body;
  /// Pairs of (key, label), in the order the server gets them.
  std::vector<std::pair<std::string, std::string>> actions;
  /// 0 low, 1 normal, 2 critical.
  std::uint8_t urgency = 1;
  std::optional<std::string> sound;
  /// The inline reply field's placeholder and button texts, when one is offered.
  std::optional<std::string> replyPlaceholder;
  std::optional<std::string> replySubmitTitle;

  /// Action key to meaning, for every key in `actions`.
  std::map<std::string, OfferedResponse, std::less<>> responses;
  /// The action an inline reply stands for, when one is offered.
  std::optional<PushAction> inlineReplyAction;

  /// Builds the call for `content`. Buttons come from the category the content names (none
  /// for a placeholder or any content without a known category) and only when the server has
  /// "actions". Message text is escaped when the server renders markup.
  static DesktopNotification fromContent(const platform::NotificationContent& content,
                                         const ServerCapabilities& capabilities);
};

/// `text` with `&`, `<` and `>` written as entities, so that markup in it is shown as text.
std::string escapeMarkup(std::string_view text);

/// The urgency hint of an interruption level: passive 0, active 1, time-sensitive and
/// critical 2.
std::uint8_t urgency(platform::InterruptionLevel level) noexcept;

}  // namespace norvo::desktop
