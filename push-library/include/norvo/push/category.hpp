#pragma once

/// The notification categories and the actions they offer: identifiers shared with the
/// notification centre and the main application, and their platform objects.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "norvo/platform/notifications.hpp"

namespace norvo {

/// What a user can do from a notification, in `allCases` order.
enum class PushAction { reply, note, archive, assignToMe };

/// The kinds of notification, in `allCases` order.
enum class PushCategory { message, assigned, note };

/// The action identifier: "norvo.reply", "norvo.note", "norvo.archive", "norvo.assign-to-me".
std::string_view rawValue(PushAction action) noexcept;
/// The category identifier: "norvo.message", "norvo.assigned", "norvo.note".
std::string_view rawValue(PushCategory category) noexcept;

/// True for the actions whose request carries text the user typed (reply and note).
bool takesWords(PushAction action) noexcept;
/// The title of the action's button: "Reply", "Add Note", "Archive", "Assign to Me".
std::string_view title(PushAction action) noexcept;
/// The system symbol shown on the action's button.
std::string_view systemImageName(PushAction action) noexcept;

/// The actions a category offers, in the order they are shown.
std::span<const PushAction> actions(PushCategory category) noexcept;

/// Look-ups for `PushAction`. Stateless.
struct PushActions {
  PushActions() = delete;

  static constexpr std::array<PushAction, 4> allCases{PushAction::reply, PushAction::note,
                                                      PushAction::archive, PushAction::assignToMe};

  /// The action with exactly this identifier (case-sensitive), or none.
  static std::optional<PushAction> fromRawValue(std::string_view identifier) noexcept;
};

/// Look-ups for `PushCategory` and the platform categories. Stateless; every call builds
/// new values.
struct PushCategories {
  PushCategories() = delete;

  static constexpr std::array<PushCategory, 3> allCases{PushCategory::message,
                                                        PushCategory::assigned, PushCategory::note};

  /// The category with exactly this identifier (case-sensitive), or none. "norvo.note" names
  /// the note category here, though the note action has the same identifier.
  static std::optional<PushCategory> fromRawValue(std::string_view identifier) noexcept;

  /// The category of a message kind: "message" and "new_conversation" give `message`,
  /// "assigned" gives `assigned`, "comment" and "mention" give `note`. Exact match, no
  /// trimming; an absent or other kind gives none.
  static std::optional<PushCategory> fromKind(std::optional<std::string_view> kind) noexcept;

  /// The three platform categories with their actions, for registration with the system.
  /// With `writtenInApp` false, reply and note ask for text on the notification; with it
  /// true they open the application instead and carry no text.
  static std::unordered_set<platform::NotificationCategory> all(bool writtenInApp = false);
};

}  // namespace norvo

/// Hashed by raw value, as the identifiers are what crosses the boundary.
template <>
struct std::hash<norvo::PushAction> {
  std::size_t operator()(norvo::PushAction action) const noexcept {
    return std::hash<std::string_view>{}(norvo::rawValue(action));
  }
};

template <>
struct std::hash<norvo::PushCategory> {
  std::size_t operator()(norvo::PushCategory category) const noexcept {
    return std::hash<std::string_view>{}(norvo::rawValue(category));
  }
};
