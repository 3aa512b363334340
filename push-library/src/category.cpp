#include "norvo/push/category.hpp"

#include <string>
#include <utility>
#include <vector>

namespace norvo {
namespace {

using platform::NotificationAction;
using platform::NotificationActionOptions;

// How each action is presented. Actions with text input have a button title and placeholder.
struct ActionInfo {
  std::string_view rawValue;
  std::string_view title;
  std::string_view systemImageName;
  std::string_view textInputButtonTitle;
  std::string_view textInputPlaceholder;
  bool takesWords;
};

constexpr ActionInfo info(PushAction action) noexcept {
  switch (action) {
    case PushAction::reply:
      return {"norvo.reply", "Reply", "arrowshape.turn.up.left", "Send", "Reply", true};
    case PushAction::note:
      return {"norvo.note", "Add Note", "text.bubble", "Add", "Note to your team", true};
    case PushAction::archive:
      return {"norvo.archive", "Archive", "archivebox", "", "", false};
    case PushAction::assignToMe:
      return {"norvo.assign-to-me", "Assign to Me", "hand.raised", "", "", false};
  }
  return {"", "", "", "", "", false};
}

constexpr std::array kMessageActions{PushAction::reply, PushAction::archive,
                                     PushAction::assignToMe};
constexpr std::array kAssignedActions{PushAction::reply, PushAction::archive};
constexpr std::array kNoteActions{PushAction::note, PushAction::archive, PushAction::assignToMe};

// The platform action in its default form (text input for the actions that take words) or
// its in-app form (those actions open the application, where the user writes).
NotificationAction platformAction(PushAction action, bool writtenInApp) {
  const ActionInfo presentation = info(action);
  auto icon = platform::NotificationActionIcon::withSystemImageName(
      std::string(presentation.systemImageName));
  if (!presentation.takesWords) {
    return NotificationAction::make(
        std::string(presentation.rawValue), std::string(presentation.title),
        NotificationActionOptions::authenticationRequired, std::move(icon));
  }
  if (writtenInApp) {
    return NotificationAction::make(std::string(presentation.rawValue),
                                    std::string(presentation.title),
                                    NotificationActionOptions::foreground, std::move(icon));
  }
  return NotificationAction::makeTextInput(
      std::string(presentation.rawValue), std::string(presentation.title),
      NotificationActionOptions::authenticationRequired, std::move(icon),
      std::string(presentation.textInputButtonTitle),
      std::string(presentation.textInputPlaceholder));
}

}  // namespace

std::string_view rawValue(PushAction action) noexcept { return info(action).rawValue; }

std::string_view rawValue(PushCategory category) noexcept {
  switch (category) {
    case PushCategory::message:
      return "norvo.message";
    case PushCategory::assigned:
      return "norvo.assigned";
    case PushCategory::note:
      return "norvo.note";
  }
  return "";
}

bool takesWords(PushAction action) noexcept { return info(action).takesWords; }

std::string_view title(PushAction action) noexcept { return info(action).title; }

std::string_view systemImageName(PushAction action) noexcept {
  return info(action).systemImageName;
}

std::span<const PushAction> actions(PushCategory category) noexcept {
  switch (category) {
    case PushCategory::message:
      return kMessageActions;
    case PushCategory::assigned:
      return kAssignedActions;
    case PushCategory::note:
      return kNoteActions;
  }
  return {};
}

std::optional<PushAction> PushActions::fromRawValue(std::string_view identifier) noexcept {
  for (PushAction action : allCases)
    if (rawValue(action) == identifier) return action;
  return std::nullopt;
}

std::optional<PushCategory> PushCategories::fromRawValue(std::string_view identifier) noexcept {
  for (PushCategory category : allCases)
    if (rawValue(category) == identifier) return category;
  return std::nullopt;
}

std::optional<PushCategory> PushCategories::fromKind(
    std::optional<std::string_view> kind) noexcept {
  if (!kind) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, PushCategory>, 5> kKinds{{
      {"message", PushCategory::message},
      {"new_conversation", PushCategory::message},
      {"assigned", PushCategory::assigned},
      {"comment", PushCategory::note},
      {"mention", PushCategory::note},
  }};
  for (const auto& [text, category] : kKinds)
    if (text == *kind) return category;
  return std::nullopt;
}

std::unordered_set<platform::NotificationCategory> PushCategories::all(bool writtenInApp) {
  std::unordered_set<platform::NotificationCategory> categories;
  categories.reserve(allCases.size());
  for (PushCategory category : allCases) {
    const std::span<const PushAction> offered = actions(category);
    std::vector<NotificationAction> platformActions;
    platformActions.reserve(offered.size());
    for (PushAction action : offered)
      platformActions.push_back(platformAction(action, writtenInApp));
    categories.insert(platform::NotificationCategory::make(
        std::string(rawValue(category)), std::move(platformActions), /*intentIdentifiers=*/{},
        platform::NotificationCategoryOptions::none));
  }
  return categories;
}

}  // namespace norvo
