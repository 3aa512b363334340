#pragma once

/// Turning an incoming notification's content into what the user is shown: the opened
/// message, or a neutral placeholder.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "norvo/platform/notifications.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

/// Stateless; each operation works only on its arguments and the given store, and may run on
/// any thread. The given content is never changed: every result is a copy that keeps all its
/// other properties, the user info with the sealed envelope among them.
struct PushNotificationContent {
  PushNotificationContent() = delete;

  static constexpr std::string_view placeholderTitle = "Norvo";
  static constexpr std::string_view placeholderBody = "New activity";

  /// A copy showing the decrypted title and body, no subtitle, and the category of the
  /// message's kind (the empty identifier when it maps to none). `notSealed` when the user
  /// info holds no envelope; otherwise the decryptor's error, unchanged.
  static std::expected<platform::NotificationContent, PushOpenError> opened(
      const platform::NotificationContent& content, const PushKeyStoring& store,
      std::chrono::system_clock::time_point now);

  /// A copy showing "Norvo" and "New activity", no subtitle and no category, so that neither
  /// the payload's clear alert text nor any action is offered.
  static platform::NotificationContent placeholder(const platform::NotificationContent& content);

  /// The opened content and no error, or the placeholder and the error that stopped opening.
  struct Delivered {
    platform::NotificationContent content;
    std::optional<PushOpenError> error;
  };

  /// `opened`, falling back to `placeholder`; never fails.
  static Delivered delivered(const platform::NotificationContent& content,
                             const PushKeyStoring& store,
                             std::chrono::system_clock::time_point now);
};

}  // namespace norvo
