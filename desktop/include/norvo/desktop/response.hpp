#pragma once

/// A user's response to a shown notification, turned into the line the application gets:
/// {"actionRequest": {...}} or {"route": {...}}, always by reopening the sealed envelope.

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <string_view>

#include "norvo/desktop/keychain_watch.hpp"
#include "norvo/desktop/shown_notifications.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::desktop {

/// Why a response gave no line.
enum class NoAnswer {
  unknownAction,     ///< the key was not offered on this notification
  noReplyOffered,    ///< a reply came for a notification without a reply field
  noActionRequest,   ///< the envelope does not open (now), or the message does not allow it
  noRoute,           ///< the envelope does not open (now), or the message names no conversation
  keychainBusy,      ///< another process kept the keychain locked: no key could be read yet
  keychainUnusable,  ///< the keychain cannot be used: no key could be read
};

/// The case name, for logs: "unknownAction", "noReplyOffered", "noActionRequest", "noRoute",
/// "keychainBusy", "keychainUnusable".
std::string_view name(NoAnswer reason) noexcept;

/// The answer to the action `key` pressed on `shown`. With `keychain`, the watch on the
/// store's keychain, an envelope that did not open because the keychain failed meanwhile
/// gives `keychainBusy` or `keychainUnusable` instead of `noActionRequest` or `noRoute`.
std::expected<boost::json::object, NoAnswer> answerAction(const ShownNotification& shown,
                                                          std::string_view key,
                                                          const PushKeyStoring& store,
                                                          std::chrono::system_clock::time_point now,
                                                          const KeychainWatch* keychain = nullptr);

/// The answer to `text` typed into the reply field of `shown`; `keychain` as above.
std::expected<boost::json::object, NoAnswer> answerReply(const ShownNotification& shown,
                                                         std::string_view text,
                                                         const PushKeyStoring& store,
                                                         std::chrono::system_clock::time_point now,
                                                         const KeychainWatch* keychain = nullptr);

}  // namespace norvo::desktop
