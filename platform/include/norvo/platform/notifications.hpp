#pragma once

/// Notification contents, actions and categories: plain values with a JSON form whose keys
/// are the property names.
///
/// Every `fromJson` here follows one rule: none when the value is not an object or a present
/// key holds the wrong kind of value; a missing key keeps its default; unknown keys are
/// ignored. None of them throws.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo::platform {

/// A file shown with a notification. JSON: "identifier", "url", "type".
struct NotificationAttachment {
  std::string identifier;
  std::string url;
  std::string type;

  bool operator==(const NotificationAttachment&) const = default;

  boost::json::object toJson() const;
  /// Reads what `toJson` writes. Never throws.
  static std::optional<NotificationAttachment> fromJson(const boost::json::value& value) noexcept;
};

/// How urgently a notification asks for attention.
enum class InterruptionLevel { passive, active, timeSensitive, critical };

/// "passive", "active", "timeSensitive" or "critical".
std::string_view name(InterruptionLevel level) noexcept;
/// The level with exactly this name, or none.
std::optional<InterruptionLevel> interruptionLevelFromName(std::string_view text) noexcept;

/// What a notification shows, and the payload it came with (`userInfo`).
/// Plain value, equal property by property.
struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string categoryIdentifier;
  std::string threadIdentifier;
  std::string targetContentIdentifier;
  std::optional<std::int64_t> badge;
  std::optional<std::string> sound;
  std::string launchImageName;
  InterruptionLevel interruptionLevel = InterruptionLevel::active;
  double relevanceScore = 0.0;
  std::vector<NotificationAttachment> attachments;
  boost::json::object userInfo;

  bool operator==(const NotificationContent&) const = default;

  /// A changeable copy that carries every property. A value copy always succeeds here, so
  /// callers need no "copy was not mutable" branch.
  NotificationContent mutableCopy() const { return *this; }

  /// Every property under its own name; an absent badge or sound is written as null.
  boost::json::object toJson() const&;
  /// As above, moving the user info instead of copying it (the runtime writes each content
  /// it delivers once, and the user info is most of it).
  boost::json::object toJson() &&;

  /// Reads what `toJson` writes; null reads as absent for "badge" and "sound". "badge" must
  /// be an integer within 64 signed bits, "relevanceScore" a number, "interruptionLevel" one
  /// of the four names.
  static std::optional<NotificationContent> fromJson(const boost::json::value& value) noexcept;
};

/// Option bits of an action, as the platform numbers them.
enum class NotificationActionOptions : std::uint32_t {
  none = 0,
  authenticationRequired = 1,
  destructive = 2,
  foreground = 4,
};

constexpr NotificationActionOptions operator|(NotificationActionOptions a,
                                              NotificationActionOptions b) noexcept {
  return static_cast<NotificationActionOptions>(static_cast<std::uint32_t>(a) |
                                                static_cast<std::uint32_t>(b));
}
constexpr bool hasOption(NotificationActionOptions options,
                         NotificationActionOptions option) noexcept {
  return (static_cast<std::uint32_t>(options) & static_cast<std::uint32_t>(option)) != 0;
}

/// An action's icon, named by a system symbol. JSON: {"systemImageName": ...}.
struct NotificationActionIcon {
  std::string systemImageName;

  bool operator==(const NotificationActionIcon&) const = default;

  static NotificationActionIcon withSystemImageName(std::string name) {
    return NotificationActionIcon{std::move(name)};
  }
};

/// A button on a delivered notification. With `textInput` present it is a text-input action,
/// which asks the user for text before it is sent.
///
/// JSON: "identifier", "title", "options" (the bits as an integer), "icon" (object or null),
/// and, for text-input actions only, "textInputButtonTitle" and "textInputPlaceholder".
struct NotificationAction {
  struct TextInput {
    std::string buttonTitle;
    std::string placeholder;
    bool operator==(const TextInput&) const = default;
  };

  std::string identifier;
  std::string title;
  NotificationActionOptions options = NotificationActionOptions::none;
  std::optional<NotificationActionIcon> icon;
  std::optional<TextInput> textInput;

  bool operator==(const NotificationAction&) const = default;

  static NotificationAction make(std::string identifier, std::string title,
                                 NotificationActionOptions options,
                                 std::optional<NotificationActionIcon> icon);
  static NotificationAction makeTextInput(std::string identifier, std::string title,
                                          NotificationActionOptions options,
                                          std::optional<NotificationActionIcon> icon,
                                          std::string textInputButtonTitle,
                                          std::string textInputPlaceholder);

  bool isTextInput() const noexcept { return textInput.has_value(); }

  boost::json::object toJson() const;
  /// Reads what `toJson` writes; either text-input key makes a text-input action.
  static std::optional<NotificationAction> fromJson(const boost::json::value& value) noexcept;
};

/// Option bits of a category, as the platform numbers them.
enum class NotificationCategoryOptions : std::uint32_t {
  none = 0,
  customDismissAction = 1,
};

/// A kind of notification and the actions it offers, in order.
/// JSON: "identifier", "actions", "intentIdentifiers", "options" (integer).
/// Equal property by property; hashed by identifier, so a set of categories with distinct
/// identifiers holds each of them.
struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  std::vector<std::string> intentIdentifiers;
  NotificationCategoryOptions options = NotificationCategoryOptions::none;

  bool operator==(const NotificationCategory&) const = default;

  static NotificationCategory make(std::string identifier, std::vector<NotificationAction> actions,
                                   std::vector<std::string> intentIdentifiers,
                                   NotificationCategoryOptions options);

  boost::json::object toJson() const;
  /// Reads what `toJson` writes.
  static std::optional<NotificationCategory> fromJson(const boost::json::value& value) noexcept;
};

}  // namespace norvo::platform

template <>
struct std::hash<norvo::platform::NotificationCategory> {
  std::size_t operator()(const norvo::platform::NotificationCategory& category) const noexcept {
    return std::hash<std::string_view>{}(category.identifier);
  }
};
