#pragma once

/// The sealed form of a push message as it travels in a payload under "jam".

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"

namespace norvo {

/// Version, key identifier, AES-GCM nonce, and ciphertext followed by its 16-byte tag.
/// An immutable value, equal field by field; nothing is validated on construction.
struct PushEnvelope {
  /// The only version that opening accepts (parsing accepts any integer).
  static constexpr std::int64_t supportedVersion = 1;

  std::int64_t version = supportedVersion;
  std::string keyID;
  platform::Bytes nonce;
  platform::Bytes ciphertext;

  bool operator==(const PushEnvelope&) const = default;

  /// Finds the envelope under "jam" in a notification's user info: "v" an integer, "k" a
  /// non-empty string, "n" and "c" strict standard base64. None otherwise; lengths are not
  /// checked here. Never throws.
  static std::optional<PushEnvelope> parse(const boost::json::object& userInfo) noexcept;

  /// As `parse`, from the raw UTF-8 JSON bytes of a push payload whose top level is an object.
  static std::optional<PushEnvelope> parsePayload(std::string_view payload) noexcept;

  /// The four entries a sender nests under "jam": "v", "k", "n", "c".
  boost::json::object dictionary() const;
};

}  // namespace norvo
