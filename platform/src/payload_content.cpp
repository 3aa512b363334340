#include "norvo/platform/payload_content.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvo/support/json_read.hpp"

namespace norvo::platform {
namespace {

// Readers for one key of a payload object. The system reads payloads leniently: a key that
// is missing, null or holds another kind of value is simply not there.

const boost::json::object* objectAt(const boost::json::object& object, std::string_view key) {
  return support::lenient(support::objectField(object, key)).value_or(nullptr);
}

std::optional<std::string> stringAt(const boost::json::object& object, std::string_view key) {
  const auto text = support::lenient(support::stringField(object, key));
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::int64_t> integerAt(const boost::json::object& object, std::string_view key) {
  return support::lenient(support::int64Field(object, key));
}

std::optional<double> numberAt(const boost::json::object& object, std::string_view key) {
  return support::lenient(support::numberField(object, key));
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
