#pragma once

/// The plaintext of one notification and its JSON form.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

/// What the server seals: shown title and body, conversation, kind, claimed origin and
/// sending time. An immutable value; equal when all six fields are equal (an absent field
/// equals only an absent field).
struct PushMessage {
  std::string title;
  std::string body;
  std::optional<std::string> conversation;
  std::optional<std::string> kind;
  std::string origin;
  std::optional<std::int64_t> at;  ///< whole seconds since 1970, UTC

  bool operator==(const PushMessage&) const = default;

  /// Reads the JSON object form. None for anything that is not a message object: a required
  /// key missing or not a string, an optional one of the wrong type, "at" that is not an
  /// integer within 64 signed bits (1.0, "1", true all fail), text that is not valid UTF-8
  /// JSON. Unknown keys are ignored; null reads as absent. Never throws.
  static std::optional<PushMessage> fromJson(std::string_view text) noexcept;
  static std::optional<PushMessage> fromJson(const boost::json::value& value) noexcept;

  /// The JSON object form; absent fields are left out, never written as null.
  boost::json::object toJsonObject() const;
  std::string toJson() const;
};

}  // namespace norvo
