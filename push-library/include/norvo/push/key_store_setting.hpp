#pragma once

/// Where device keys are kept: the one setting that the tool, the extension and the desktop
/// host read alike, and how a bundle's Info.plist states it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bundle.hpp"

namespace norvo {

/// The store of device keys a program uses.
enum class KeyStoreChoice {
  /// The keychain file (the default: headless machines, CI, servers).
  keychain,
  /// The desktop's keyring, through the Secret Service on the session bus.
  secretService,
};

/// The setting's text for a choice: "keychain", "secret-service".
std::string_view name(KeyStoreChoice choice) noexcept;

/// The choice `text` names exactly; none for any other text.
std::optional<KeyStoreChoice> keyStoreChoiceNamed(std::string_view text) noexcept;

/// Why a bundle's setting names no store. A wrong setting is said, never read as the default:
/// keys kept in one store are not found in the other.
enum class KeyStoreSettingError {
  /// The value is text, but names no store.
  unknownKeyStore,
  /// The value is not text (a number, a boolean, a dictionary, ...).
  keyStoreNotText,
};

/// The case name, for logs: "unknownKeyStore", "keyStoreNotText".
std::string_view name(KeyStoreSettingError error) noexcept;

/// Info.plist key of the setting, beside "NorvoKeychainAccessGroup".
inline constexpr std::string_view keyStoreInfoKey = "NorvoKeyStore";

/// The choice `bundle`'s Info.plist makes under `keyStoreInfoKey`; the keychain when the key
/// is absent (or the bundle has no Info.plist).
std::expected<KeyStoreChoice, KeyStoreSettingError> keyStoreChoice(const platform::Bundle& bundle);

/// For a person: what is wrong with `bundle`'s setting and which values it takes, e.g.
/// `NorvoKeyStore in <Info.plist> is "keyring", which names no key store (keychain or
/// secret-service)`.
std::string keyStoreSettingWords(const platform::Bundle& bundle, KeyStoreSettingError error);

}  // namespace norvo
