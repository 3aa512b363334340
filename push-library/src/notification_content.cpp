#include "norvo/push/notification_content.hpp"

#include <string>
#include <utility>

#include "norvo/push/category.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"

namespace norvo {

std::expected<platform::NotificationContent, PushOpenError> PushNotificationContent::opened(
    const platform::NotificationContent& content, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) {
  const PushDecryptor decryptor(store);
  const auto envelope = PushEnvelope::parse(content.userInfo);
  if (!envelope) return std::unexpected(PushOpenError::notSealed);
  auto message = decryptor.open(*envelope, now);
  if (!message) return std::unexpected(message.error());

  // A copy of a value type is always a changeable content, so the "copy is not mutable"
  // failure (which would be `malformed`) cannot happen here.
  platform::NotificationContent shown = content.mutableCopy();
  // Moved, not copied: the decrypted texts then live only in the content handed back.
  shown.title = std::move(message->title);
  shown.body = std::move(message->body);
  shown.subtitle.clear();
  const auto category = PushCategories::fromKind(message->kind);
  shown.categoryIdentifier = category ? std::string(rawValue(*category)) : std::string();
  return shown;
}

platform::NotificationContent PushNotificationContent::placeholder(
    const platform::NotificationContent& content) {
  // Always a copy (see `opened`): the given content itself is never handed back.
  platform::NotificationContent shown = content.mutableCopy();
  shown.title = placeholderTitle;
  shown.body = placeholderBody;
  shown.subtitle.clear();
  shown.categoryIdentifier.clear();
  return shown;
}

PushNotificationContent::Delivered PushNotificationContent::delivered(
    const platform::NotificationContent& content, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) {
  auto shown = opened(content, store, now);
  if (shown) return Delivered{std::move(*shown), std::nullopt};
  return Delivered{placeholder(content), shown.error()};
}

}  // namespace norvo
