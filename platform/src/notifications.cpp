#include "norvo/platform/notifications.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <limits>

namespace norvo::platform {
namespace {

// Readers for one key of an object. Each returns false when the key is present with the
// wrong kind of value and leaves `out` as it was when the key is missing.

bool readString(const boost::json::object& object, std::string_view key, std::string& out) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out.assign(value->get_string().data(), value->get_string().size());
  return true;
}

bool readOptionalString(const boost::json::object& object, std::string_view key,
                        std::optional<std::string>& out) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out.emplace(value->get_string().data(), value->get_string().size());
  return true;
}

std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

bool readOptionalInt64(const boost::json::object& object, std::string_view key,
                       std::optional<std::int64_t>& out) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  out = asInt64(*value);
  return out.has_value();
}

bool readDouble(const boost::json::object& object, std::string_view key, double& out) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return true;
  if (value->is_double()) {
    out = value->get_double();
  } else if (value->is_int64()) {
    out = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    out = static_cast<double>(value->get_uint64());
  } else {
    return false;
  }
  return true;
}

// Option bits are written as a plain integer; anything outside 32 unsigned bits is refused.
template <typename Options>
bool readOptions(const boost::json::object& object, std::string_view key, Options& out) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return true;
  const auto number = asInt64(*value);
  if (!number || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<Options>(static_cast<std::uint32_t>(*number));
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
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  std::vector<T> items;
  items.reserve(value->get_array().size());
  for (const boost::json::value& element : value->get_array()) {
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
    if (!readString(*object, "identifier", attachment.identifier) ||
        !readString(*object, "url", attachment.url) ||
        !readString(*object, "type", attachment.type))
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
    if (!readString(*object, "title", content.title) ||
        !readString(*object, "subtitle", content.subtitle) ||
        !readString(*object, "body", content.body) ||
        !readString(*object, "categoryIdentifier", content.categoryIdentifier) ||
        !readString(*object, "threadIdentifier", content.threadIdentifier) ||
        !readString(*object, "targetContentIdentifier", content.targetContentIdentifier) ||
        !readOptionalInt64(*object, "badge", content.badge) ||
        !readOptionalString(*object, "sound", content.sound) ||
        !readString(*object, "launchImageName", content.launchImageName) ||
        !readDouble(*object, "relevanceScore", content.relevanceScore) ||
        !readArray(*object, "attachments", content.attachments, NotificationAttachment::fromJson))
      return std::nullopt;

    if (const boost::json::value* level = object->if_contains("interruptionLevel")) {
      if (!level->is_string()) return std::nullopt;
      const auto parsed = interruptionLevelFromName(
          std::string_view(level->get_string().data(), level->get_string().size()));
      if (!parsed) return std::nullopt;
      content.interruptionLevel = *parsed;
    }
    if (const boost::json::value* userInfo = object->if_contains("userInfo")) {
      if (!userInfo->is_object()) return std::nullopt;
      content.userInfo = userInfo->get_object();
    }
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
    if (!readString(*object, "identifier", action.identifier) ||
        !readString(*object, "title", action.title) ||
        !readOptions(*object, "options", action.options))
      return std::nullopt;

    if (const boost::json::value* icon = object->if_contains("icon"); icon && !icon->is_null()) {
      if (!icon->is_object()) return std::nullopt;
      NotificationActionIcon read;
      if (!readString(icon->get_object(), "systemImageName", read.systemImageName))
        return std::nullopt;
      action.icon = std::move(read);
    }
    if (object->contains("textInputButtonTitle") || object->contains("textInputPlaceholder")) {
      TextInput textInput;
      if (!readString(*object, "textInputButtonTitle", textInput.buttonTitle) ||
          !readString(*object, "textInputPlaceholder", textInput.placeholder))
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
    if (!readString(*object, "identifier", category.identifier) ||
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
