#pragma once

/// The principal class of the notification service extension: opens each sealed notification
/// with the device keys in the store its bundle chooses (the shared keychain by default), or
/// shows the neutral placeholder.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "norvo/platform/bundle.hpp"
#include "norvo/platform/extension.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/platform/notifications.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/key_store_setting.hpp"

namespace norvo {

/// Hands back exactly one content per request: the opened message, or the placeholder when
/// opening fails or the time budget runs out first. Writes one log line per request.
///
/// Thread safety: `didReceive` and `serviceExtensionTimeWillExpire` may be called on
/// different threads at the same time. `lock_` guards exactly `contentHandler_` and
/// `original_`, and is held only while they are read or written: never while the Info.plist
/// is read, the keychain used, the content opened, a line logged or the handler run.
/// The service keeps the state of one request; the runtime makes a fresh service for each.
class NotificationService final : public platform::NotificationServiceExtension {
 public:
  /// Makes the key store the bundle's setting chooses, for an access group (none: every
  /// group).
  using StoreFactory = std::function<std::unique_ptr<PushKeyStoring>(
      KeyStoreChoice choice, std::optional<std::string> accessGroup)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// What the service reads from its surroundings. `production()` is the extension's own:
  /// the main bundle, the store its setting chooses (the keychain file, or the keyring
  /// without ever prompting), the system clock.
  struct Environment {
    platform::Bundle bundle;
    StoreFactory makeStore;
    Clock now;

    static Environment production();
  };

  /// Info.plist key of the keychain access group.
  static constexpr std::string_view accessGroupInfoKey = "NorvoKeychainAccessGroup";

  /// The process-wide logger: subsystem "com.norvolabs.norvo.MacNotificationService",
  /// category "push", made on first use, once.
  static const platform::Logger& logger();

  NotificationService();
  /// For tests: another bundle, store or clock.
  explicit NotificationService(Environment environment);

  /// Stores the handler and the content under the lock, opens outside it, and delivers the
  /// result, unless the deadline delivered first. Returns once it has delivered or dropped.
  void didReceive(const platform::NotificationRequest& request,
                  ContentHandler contentHandler) override;

  /// Delivers the placeholder of the stored content at once; nothing before any request,
  /// nothing again after a delivery.
  void serviceExtensionTimeWillExpire() override;

 private:
  /// The opened content, or the placeholder; logs one line. Never fails.
  platform::NotificationContent resolveContent(const platform::NotificationContent& content);
  /// Takes and clears the handler under the lock and calls it outside; drops the content
  /// when no handler is stored.
  void deliver(platform::NotificationContent content);

  std::mutex lock_;
  ContentHandler contentHandler_;                          ///< guarded by lock_
  std::optional<platform::NotificationContent> original_;  ///< guarded by lock_

  const Environment environment_;
};

}  // namespace norvo
