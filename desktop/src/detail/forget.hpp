#pragma once

// Forgetting decrypted text once the server has it: the content the extension delivered and
// the notification made of it. Shared by the waiting pushes and the coordinator.

#include <string>

#include "norvo/desktop/desktop_notification.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/notifications.hpp"

namespace norvo::desktop::detail {

inline void wipeString(std::string& text) {
  platform::wipe(text.data(), text.size());
  text.clear();
}

/// Title, subtitle and body go; the user info (sealed) stays for whoever still needs it.
inline void forget(platform::NotificationContent& content) {
  wipeString(content.title);
  wipeString(content.subtitle);
  wipeString(content.body);
}

inline void forget(DesktopNotification& notification) {
  wipeString(notification.summary);
  wipeString(notification.body);
}

}  // namespace norvo::desktop::detail
