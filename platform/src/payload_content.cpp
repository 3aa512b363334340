#include "norvo/platform/payload_content.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvo::platform {
namespace {

// Readers for one key of a payload object. The system reads payloads leniently: a key that
// is missing or holds another kind of value is simply not there.

const boost::json::object* objectAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_object() : nullptr;
}

std::optional<std::string> stringAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::int64_t> integerAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

std::optional<double> numberAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<InterruptionLevel> interruptionLevelFromPayload(std::string_view text) {
  if (text == "passive") return InterruptionLevel::passive;
  if (text == "active") return InterruptionLevel::active;
  if (text == "time-sensitive") return InterruptionLevel::timeSensitive;
  if (text == "critical") return InterruptionLevel::critical;
  return std::nullopt;
}

// The content's fields from the payload's "aps", as the system reads them.
void fillFromAps(NotificationContent& content, const boost::json::object* aps) {
  if (aps == nullptr) return;
  if (auto text = stringAt(*aps, "alert")) {
    content.body = std::move(*text);
  } else if (const boost::json::object* alert = objectAt(*aps, "alert")) {
    if (auto title = stringAt(*alert, "title")) content.title = std::move(*title);
    if (auto subtitle = stringAt(*alert, "subtitle")) content.subtitle = std::move(*subtitle);
    if (auto body = stringAt(*alert, "body")) content.body = std::move(*body);
    if (auto image = stringAt(*alert, "launch-image")) content.launchImageName = std::move(*image);
  }
  if (auto category = stringAt(*aps, "category")) content.categoryIdentifier = std::move(*category);
  if (auto thread = stringAt(*aps, "thread-id")) content.threadIdentifier = std::move(*thread);
  if (auto target = stringAt(*aps, "target-content-id"))
    content.targetContentIdentifier = std::move(*target);
  if (auto badge = integerAt(*aps, "badge")) content.badge = *badge;
  if (auto sound = stringAt(*aps, "sound")) {
    content.sound = std::move(*sound);
  } else if (const boost::json::object* soundObject = objectAt(*aps, "sound")) {
    if (auto name = stringAt(*soundObject, "name")) content.sound = std::move(*name);
  }
  if (auto level = stringAt(*aps, "interruption-level")) {
    if (auto known = interruptionLevelFromPayload(*level)) content.interruptionLevel = *known;
  }
  if (auto score = numberAt(*aps, "relevance-score")) content.relevanceScore = *score;
}

}  // namespace

NotificationContent contentFromPayload(boost::json::object payload) {
  NotificationContent content;
  fillFromAps(content, objectAt(payload, "aps"));
  content.userInfo = std::move(payload);
  return content;
}

bool isMutableContent(const boost::json::object& payload) noexcept {
  const boost::json::object* aps = objectAt(payload, "aps");
  if (aps == nullptr) return false;
  const auto flag = numberAt(*aps, "mutable-content");
  return flag && *flag == 1.0;
}

}  // namespace norvo::platform
