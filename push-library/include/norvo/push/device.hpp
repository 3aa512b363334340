#pragma once

/// One registered device key and its stored JSON form.

#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo {

/// A device registration: the key the server seals with, the identifier envelopes name it
/// by, and the origin (server) it belongs to. An immutable value, equal field by field.
/// The key bytes are wiped when the record is destroyed.
struct PushDevice {
  std::string id;
  std::string keyID;
  platform::SecretBytes key;
  std::string origin;
  std::string token;

  bool operator==(const PushDevice& other) const noexcept;

  /// The key bytes as a symmetric key, built afresh on each call.
  platform::SymmetricKey symmetricKey() const { return platform::SymmetricKey(key); }

  /// The stored JSON form: "id", "keyID", "origin", "token", "key" (standard base64).
  /// This is the data of every keychain item and must stay readable across updates. It
  /// holds the key, so it is secret text, built in wiped memory (`reveal()` reads it).
  platform::SecretText toJson() const;
  /// As `toJson` but without "key", for output a person or a log may see.
  std::string toPublicJson() const;

  /// Reads the stored form: all five members present as strings, "key" strict base64;
  /// other members ignored. None otherwise, never a partly filled record. Never throws.
  static std::optional<PushDevice> fromJson(std::string_view text) noexcept;
};

}  // namespace norvo
