#pragma once

// Field readers for JSON objects from outside: each checks the kind before reading.
// Private to the library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace norvo::detail {

/// Parses JSON text with the strict defaults (no comments or trailing commas, valid UTF-8,
/// bounded depth); none on any error. Never throws.
std::optional<boost::json::value> parseJson(std::string_view text) noexcept;

/// A present JSON string; none when missing, null or of another kind.
std::optional<std::string> requiredString(const boost::json::object& object, std::string_view key);

/// Outer none: present with a wrong kind. Inner none: missing or null.
std::optional<std::optional<std::string>> optionalString(const boost::json::object& object,
                                                         std::string_view key);

/// Outer none: present but not an integer within 64 signed bits. Inner none: missing or null.
std::optional<std::optional<std::int64_t>> optionalInt64(const boost::json::object& object,
                                                         std::string_view key);

/// A JSON integer that fits in 64 signed bits; a double, bool or string is not one.
std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept;

}  // namespace norvo::detail
