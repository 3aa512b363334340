#include "norvo/platform/notifications.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <limits>

#include "norvo/support/json_read.hpp"

namespace norvo::platform {
namespace {

using support::int64Field;
using support::numberField;
using support::stringField;

// A content's JSON form is written by this system, so it is read strictly: each reader returns
// false when the member holds the wrong kind of value, and leaves `out` as it was when the
// member is missing.

// For a member that is never null.
template <typename T, typename Out>
bool readOmittable(const support::Field<T>& field, Out& out) {
  const auto value = support::omittable(field);
  if (!value) return false;
  if (*value) out = **value;
  return true;
}

// For a member written as null when absent ("badge", "sound", "icon").
template <typename T, typename Out>
bool readNullable(const support::Field<T>& field, Out& out) {
  const auto value = support::nullable(field);
  if (!value) return false;
  if (*value) out = **value;
  return true;
}

// Option bits are written as a plain integer; anything outside 32 unsigned bits is refused.
template <typename Options>
bool readOptions(const boost::json::object& object, std::string_view key, Options& out) {
  const auto number = support::omittable(int64Field(object, key));
  if (!number) return false;
  if (!*number) return true;
  if (**number < 0 || **number > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<Options>(static_cast<std::uint32_t>(**number));
  return true;
}

template <typename Options>
std::int64_t optionsValue(Options options) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(options));
}

// Reads an array of records with `read`; false on a mistyped array or element.
template <typename T, typename Read>
bool readArray(const boost::json::object& object, std::string_view key, std::vector<T>& out,
               Read read) {
  const auto array = support::omittable(support::arrayField(object, key));
  if (!array) return false;
  const boost::json::array* found = array->value_or(nullptr);
  if (found == nullptr) return true;
  std::vector<T> items;
  items.reserve(found->size());
  for (const boost::json::value& element : *found) {
    auto item = read(element);
    if (!item) return false;
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return true;
}

template <typename T>
boost::json::array toJsonArray(const std::vector<T>& items) {
  boost::json::array array;
  array.reserve(items.size());
  for (const T& item : items) array.emplace_back(item.toJson());
  return array;
}

constexpr std::array<std::pair<InterruptionLevel, std::string_view>, 4> kLevelNames{{
    {InterruptionLevel::passive, "passive"},
    {InterruptionLevel::active, "active"},
    {InterruptionLevel::timeSensitive, "timeSensitive"},
    {InterruptionLevel::critical, "critical"},
}};

}  // namespace

// --- attachments ---

boost::json::object NotificationAttachment::toJson() const {
  return boost::json::object{{"identifier", identifier}, {"url", url}, {"type", type}};
}

std::optional<NotificationAttachment> NotificationAttachment::fromJson(
    const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    NotificationAttachment attachment;
    if (!readOmittable(stringField(*object, "identifier"), attachment.identifier) ||
        !readOmittable(stringField(*object, "url"), attachment.url) ||
        !readOmittable(stringField(*object, "type"), attachment.type))
      return std::nullopt;
    return attachment;
  } catch (...) {  // allocation failure while copying
    return std::nullopt;
  }
}

// --- interruption level ---

std::string_view name(InterruptionLevel level) noexcept {
  for (const auto& [candidate, text] : kLevelNames)
    if (candidate == level) return text;
  return "active";
}

std::optional<InterruptionLevel> interruptionLevelFromName(std::string_view text) noexcept {
  for (const auto& [level, candidate] : kLevelNames)
    if (candidate == text) return level;
  return std::nullopt;
}

// --- content ---

namespace {

// Every property of the content `c` but its user info.
boost::json::object propertiesOf(const NotificationContent& c) {
  boost::json::object object;
  object.reserve(14);
  object["title"] = c.title;
  object["subtitle"] = c.subtitle;
  object["body"] = c.body;
  object["categoryIdentifier"] = c.categoryIdentifier;
  object["threadIdentifier"] = c.threadIdentifier;
  object["targetContentIdentifier"] = c.targetContentIdentifier;
  object["badge"] = c.badge ? boost::json::value(*c.badge) : boost::json::value(nullptr);
  object["sound"] = c.sound ? boost::json::value(*c.sound) : boost::json::value(nullptr);
  object["launchImageName"] = c.launchImageName;
  object["interruptionLevel"] = name(c.interruptionLevel);
  object["relevanceScore"] = c.relevanceScore;
  object["attachments"] = toJsonArray(c.attachments);
  return object;
}

}  // namespace

boost::json::object NotificationContent::toJson() const& {
  boost::json::object object = propertiesOf(*this);
  object["userInfo"] = userInfo;
  return object;
}

boost::json::object NotificationContent::toJson() && {
  boost::json::object object = propertiesOf(*this);
  object["userInfo"] = std::move(userInfo);
  return object;
}

std::optional<NotificationContent> NotificationContent::fromJson(
    const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    NotificationContent content;
    if (!readOmittable(stringField(*object, "title"), content.title) ||
        !readOmittable(stringField(*object, "subtitle"), content.subtitle) ||
        !readOmittable(stringField(*object, "body"), content.body) ||
        !readOmittable(stringField(*object, "categoryIdentifier"), content.categoryIdentifier) ||
        !readOmittable(stringField(*object, "threadIdentifier"), content.threadIdentifier) ||
        !readOmittable(stringField(*object, "targetContentIdentifier"),
                       content.targetContentIdentifier) ||
        !readNullable(int64Field(*object, "badge"), content.badge) ||
        !readNullable(stringField(*object, "sound"), content.sound) ||
        !readOmittable(stringField(*object, "launchImageName"), content.launchImageName) ||
        !readOmittable(numberField(*object, "relevanceScore"), content.relevanceScore) ||
        !readArray(*object, "attachments", content.attachments, NotificationAttachment::fromJson))
      return std::nullopt;

    const auto level = support::omittable(stringField(*object, "interruptionLevel"));
    if (!level) return std::nullopt;
    if (*level) {
      const auto parsed = interruptionLevelFromName(**level);
      if (!parsed) return std::nullopt;
      content.interruptionLevel = *parsed;
    }
    const auto userInfo = support::omittable(support::objectField(*object, "userInfo"));
    if (!userInfo) return std::nullopt;
    if (const boost::json::object* found = userInfo->value_or(nullptr)) content.userInfo = *found;
    return content;
  } catch (...) {  // allocation failure while copying
    return std::nullopt;
  }
}

// --- actions ---

NotificationAction NotificationAction::make(std::string identifier, std::string title,
                                            NotificationActionOptions options,
                                            std::optional<NotificationActionIcon> icon) {
  return NotificationAction{std::move(identifier), std::move(title), options, std::move(icon),
                            std::nullopt};
}

NotificationAction NotificationAction::makeTextInput(std::string identifier, std::string title,
                                                     NotificationActionOptions options,
                                                     std::optional<NotificationActionIcon> icon,
                                                     std::string textInputButtonTitle,
                                                     std::string textInputPlaceholder) {
  return NotificationAction{
      std::move(identifier), std::move(title), options, std::move(icon),
      TextInput{std::move(textInputButtonTitle), std::move(textInputPlaceholder)}};
}

boost::json::object NotificationAction::toJson() const {
  boost::json::object object;
  object["identifier"] = identifier;
  object["title"] = title;
  object["options"] = optionsValue(options);
  object["icon"] =
      icon ? boost::json::value(boost::json::object{{"systemImageName", icon->systemImageName}})
           : boost::json::value(nullptr);
  if (textInput) {
    object["textInputButtonTitle"] = textInput->buttonTitle;
    object["textInputPlaceholder"] = textInput->placeholder;
  }
  return object;
}

std::optional<NotificationAction> NotificationAction::fromJson(
    const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    NotificationAction action;
    if (!readOmittable(stringField(*object, "identifier"), action.identifier) ||
        !readOmittable(stringField(*object, "title"), action.title) ||
        !readOptions(*object, "options", action.options))
      return std::nullopt;

    const auto icon = support::nullable(support::objectField(*object, "icon"));
    if (!icon) return std::nullopt;
    if (const boost::json::object* found = icon->value_or(nullptr)) {
      NotificationActionIcon read;
      if (!readOmittable(stringField(*found, "systemImageName"), read.systemImageName))
        return std::nullopt;
      action.icon = std::move(read);
    }
    if (object->contains("textInputButtonTitle") || object->contains("textInputPlaceholder")) {
      TextInput textInput;
      if (!readOmittable(stringField(*object, "textInputButtonTitle"), textInput.buttonTitle) ||
          !readOmittable(stringField(*object, "textInputPlaceholder"), textInput.placeholder))
        return std::nullopt;
      action.textInput = std::move(textInput);
    }
    return action;
  } catch (...) {  // allocation failure while copying
    return std::nullopt;
  }
}

// --- categories ---

NotificationCategory NotificationCategory::make(std::string identifier,
                                                std::vector<NotificationAction> actions,
                                                std::vector<std::string> intentIdentifiers,
                                                NotificationCategoryOptions options) {
  return NotificationCategory{std::move(identifier), std::move(actions),
                              std::move(intentIdentifiers), options};
}

boost::json::object NotificationCategory::toJson() const {
  boost::json::array intents;
  intents.reserve(intentIdentifiers.size());
  for (const std::string& intent : intentIdentifiers) intents.emplace_back(intent);
  return boost::json::object{{"identifier", identifier},
                             {"actions", toJsonArray(actions)},
                             {"intentIdentifiers", std::move(intents)},
                             {"options", optionsValue(options)}};
}

std::optional<NotificationCategory> NotificationCategory::fromJson(
    const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    NotificationCategory category;
    const auto readIntent = [](const boost::json::value& element) -> std::optional<std::string> {
      if (!element.is_string()) return std::nullopt;
      return std::string(element.get_string().data(), element.get_string().size());
    };
    if (!readOmittable(stringField(*object, "identifier"), category.identifier) ||
        !readArray(*object, "actions", category.actions, NotificationAction::fromJson) ||
        !readArray(*object, "intentIdentifiers", category.intentIdentifiers, readIntent) ||
        !readOptions(*object, "options", category.options))
      return std::nullopt;
    return category;
  } catch (...) {  // allocation failure while copying
    return std::nullopt;
  }
}

}  // namespace norvo::platform
