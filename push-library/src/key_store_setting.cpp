#include "norvo/push/key_store_setting.hpp"

namespace norvo {
namespace {

constexpr std::string_view kChoices = "keychain or secret-service";

}  // namespace

std::string_view name(KeyStoreChoice choice) noexcept {
  switch (choice) {
    case KeyStoreChoice::keychain:
      return "keychain";
    case KeyStoreChoice::secretService:
      return "secret-service";
  }
  return "keychain";
}

std::optional<KeyStoreChoice> keyStoreChoiceNamed(std::string_view text) noexcept {
  for (const KeyStoreChoice choice : {KeyStoreChoice::keychain, KeyStoreChoice::secretService})
    if (text == name(choice)) return choice;
  return std::nullopt;
}

std::string_view name(KeyStoreSettingError error) noexcept {
  switch (error) {
    case KeyStoreSettingError::unknownKeyStore:
      return "unknownKeyStore";
    case KeyStoreSettingError::keyStoreNotText:
      return "keyStoreNotText";
  }
  return "unknownKeyStore";
}

std::expected<KeyStoreChoice, KeyStoreSettingError> keyStoreChoice(const platform::Bundle& bundle) {
  const auto value = bundle.objectForInfoDictionaryKey(keyStoreInfoKey);
  if (!value) return KeyStoreChoice::keychain;
  const std::string* text = value->string();
  if (text == nullptr) return std::unexpected(KeyStoreSettingError::keyStoreNotText);
  if (const auto choice = keyStoreChoiceNamed(*text)) return *choice;
  return std::unexpected(KeyStoreSettingError::unknownKeyStore);
}

std::string keyStoreSettingWords(const platform::Bundle& bundle, KeyStoreSettingError error) {
  std::string words = std::string(keyStoreInfoKey) + " in " + bundle.infoPlistPath().string();
  const auto value = bundle.objectForInfoDictionaryKey(keyStoreInfoKey);
  const std::string* text = value ? value->string() : nullptr;
  if (error == KeyStoreSettingError::unknownKeyStore && text != nullptr)
    // The value is a setting of the bundle, not a secret; quoted so that an empty one shows.
    words += " is \"" + *text + "\", which names no key store";
  else
    words += " is not text";
  return words + " (" + std::string(kChoices) + ")";
}

}  // namespace norvo
