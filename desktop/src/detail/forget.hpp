#pragma once

// Forgetting decrypted text once the server has it: the content the extension delivered and
// the notification made of it. Shared by the waiting pushes and the coordinator.

#include <string>

#include "norvo/desktop/desktop_notification.hpp"
#include "norvo/platform/notifications.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo::desktop::detail {

/// Title, subtitle and body go; the user info (sealed) stays for whoever still needs it.
inline void forget(platform::NotificationContent& content) {
  platform::forgetText(content.title);
  platform::forgetText(content.subtitle);
  platform::forgetText(content.body);
}

inline void forget(DesktopNotification& notification) {
  platform::forgetText(notification.summary);
  platform::forgetText(notification.body);
}

}  // namespace norvo::desktop::detail
