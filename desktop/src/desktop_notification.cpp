#include "norvo/desktop/desktop_notification.hpp"

#include <algorithm>

namespace norvo::desktop {
namespace {

// The texts of a category's text-input field, as the platform's text-input actions carry them.
const platform::NotificationAction* platformAction(
    PushCategory category, PushAction action,
    const std::vector<platform::NotificationCategory>& all) {
  for (const auto& candidate : all) {
    if (candidate.identifier != rawValue(category)) continue;
    for (const auto& offered : candidate.actions)
      if (offered.identifier == rawValue(action)) return &offered;
  }
  return nullptr;
}

void addButtons(DesktopNotification& notification, PushCategory category,
                const ServerCapabilities& capabilities) {
  notification.actions.emplace_back(kTapActionKey, DesktopNotification::tapTitle);
  notification.responses.emplace(kTapActionKey, OfferedResponse{OfferedResponse::Kind::tap, {}});

  const auto set = PushCategories::all(/*writtenInApp=*/false);
  const std::vector<platform::NotificationCategory> all(set.begin(), set.end());
  for (const PushAction action : actions(category)) {
    const std::string key(rawValue(action));
    const std::string label(title(action));
    if (!takesWords(action)) {
      notification.actions.emplace_back(key, label);
      notification.responses.emplace(key, OfferedResponse{OfferedResponse::Kind::action, action});
      continue;
    }
    if (capabilities.inlineReply && !notification.inlineReplyAction) {
      // The server has one reply field per notification; each category has one text action.
      notification.actions.emplace_back(kInlineReplyActionKey, label);
      notification.inlineReplyAction = action;
      if (const auto* offered = platformAction(category, action, all);
          offered != nullptr && offered->textInput) {
        notification.replyPlaceholder = offered->textInput->placeholder;
        notification.replySubmitTitle = offered->textInput->buttonTitle;
      }
      continue;
    }
    // Without a reply field the words cannot be taken here: the button opens the conversation.
    notification.actions.emplace_back(key, label);
    notification.responses.emplace(key,
                                   OfferedResponse{OfferedResponse::Kind::openConversation, {}});
  }
}

}  // namespace

ServerCapabilities ServerCapabilities::fromList(const std::vector<std::string>& capabilities) {
  const auto has = [&](std::string_view name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
  };
  return ServerCapabilities{/*actions=*/has("actions"), /*bodyMarkup=*/has("body-markup"),
                            /*inlineReply=*/has("inline-reply")};
}

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::uint8_t urgency(platform::InterruptionLevel level) noexcept {
  switch (level) {
    case platform::InterruptionLevel::passive:
      return 0;
    case platform::InterruptionLevel::active:
      return 1;
    case platform::InterruptionLevel::timeSensitive:
    case platform::InterruptionLevel::critical:
      return 2;
  }
  return 1;
}

DesktopNotification DesktopNotification::fromContent(const platform::NotificationContent& content,
                                                     const ServerCapabilities& capabilities) {
  DesktopNotification notification;
  // The summary is plain text for every server; only the body may be read as markup.
  notification.summary = content.title;
  std::string body = content.subtitle;
  if (!body.empty() && !content.body.empty()) body += '\n';
  body += content.body;
  notification.body = capabilities.bodyMarkup ? escapeMarkup(body) : std::move(body);
  notification.urgency = desktop::urgency(content.interruptionLevel);
  if (content.sound) notification.sound = std::string(soundName);

  const auto category = PushCategories::fromRawValue(content.categoryIdentifier);
  if (category && capabilities.actions) addButtons(notification, *category, capabilities);
  return notification;
}

}  // namespace norvo::desktop
