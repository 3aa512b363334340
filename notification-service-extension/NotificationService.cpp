#include "NotificationService.hpp"

#include <utility>

#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/key_store_maker.hpp"
#include "norvo/push/notification_content.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

NotificationService::Environment NotificationService::Environment::production() {
  return Environment{
      .bundle = platform::Bundle::main(),
      .makeStore = [](KeyStoreChoice choice,
                      std::optional<std::string> accessGroup) -> std::unique_ptr<PushKeyStoring> {
        // No window answers a prompt here: a locked keyring reads as holding nothing.
        return makeKeyStore({.choice = choice, .accessGroup = std::move(accessGroup)});
      },
      .now = [] { return std::chrono::system_clock::now(); },
  };
}

const platform::Logger& NotificationService::logger() {
  // A function-local static is initialised exactly once, also when threads race to it.
  static const platform::Logger instance("com.norvolabs.norvo.MacNotificationService", "push");
  return instance;
}

NotificationService::NotificationService() : NotificationService(Environment::production()) {}

NotificationService::NotificationService(Environment environment)
    : environment_(std::move(environment)) {}

void NotificationService::didReceive(const platform::NotificationRequest& request,
                                     ContentHandler contentHandler) {
  {
    // Handler and content go in together, so the deadline never finds one without the other.
    std::lock_guard guard(lock_);
    contentHandler_ = std::move(contentHandler);
    original_ = request.content;
  }
  deliver(resolveContent(request.content));
}

void NotificationService::serviceExtensionTimeWillExpire() {
  std::optional<platform::NotificationContent> stored;
  {
    std::lock_guard guard(lock_);
    stored = original_;
  }
  if (!stored) return;
  deliver(PushNotificationContent::placeholder(*stored));
}

platform::NotificationContent NotificationService::resolveContent(
    const platform::NotificationContent& content) {
  // A missing key, or a value that is not text, means no access group; neither is an error.
  std::optional<std::string> accessGroup;
  if (const auto value = environment_.bundle.objectForInfoDictionaryKey(accessGroupInfoKey)) {
    if (const std::string* text = value->string()) accessGroup = *text;
  }
  // A setting that names no store is said, never read as the default: the keys may well be
  // in the store it meant.
  const auto choice = keyStoreChoice(environment_.bundle);
  if (!choice) {
    logger().log(platform::LogLevel::error, "left generic: %{public}s", {name(choice.error())});
    return PushNotificationContent::placeholder(content);
  }
  std::unique_ptr<PushKeyStoring> store = environment_.makeStore(*choice, std::move(accessGroup));
  // A factory that gives no store leaves nothing to open with: the placeholder, noKey.
  if (!store) store = std::make_unique<InMemoryPushKeyStore>(std::vector<PushDevice>{});
  const auto now = environment_.now();

  auto opened = PushNotificationContent::opened(content, *store, now);
  if (opened) {
    logger().log("opened");
    return std::move(*opened);
  }
  platform::NotificationContent placeholder = PushNotificationContent::placeholder(content);
  logger().log("left generic: %{public}s", {name(opened.error())});
  return placeholder;
}

void NotificationService::deliver(platform::NotificationContent content) {
  ContentHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = std::exchange(contentHandler_, nullptr);
  }
  if (handler) handler(std::move(content));
}

}  // namespace norvo
