#pragma once

/// Reading JSON from outside: the parse options every reader uses, and one reader per kind
/// of member. Each reader tells a missing member, a null one and one of the wrong kind apart
/// from a value; the caller then applies its rule: lenient for what a server sends (anything
/// but a value of the right kind is as good as missing), strict for records this system wrote
/// (a wrong kind refuses the record). None of these throws.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace norvo::support {

/// How deep JSON from outside may nest, for every input: payloads, messages, stored records,
/// the tool's standard input. Unknown members are ignored (or carried) whatever they hold, so
/// a document may nest as deep as its size allows: a push payload is at most 4 KiB and each
/// level takes at least two bytes. The limit still refuses nesting without end, which would
/// cost memory per level, and recursion when a parsed document is freed.
inline constexpr std::size_t maxJsonDepth = 2048;

/// The strict defaults (no comments or trailing commas, valid UTF-8) and `maxJsonDepth`.
boost::json::parse_options jsonParseOptions() noexcept;

/// Parses with `jsonParseOptions`; none on any error, allocation failure included. The
/// value's memory comes from `storage`, which must outlive it.
std::optional<boost::json::value> parseJson(std::string_view text,
                                            boost::json::storage_ptr storage = {}) noexcept;

/// Why a member gave no value.
enum class FieldError {
  missing,    ///< no member of that name
  null,       ///< the member is null
  wrongKind,  ///< the member holds another kind of value (or a number out of range)
};

/// A member's value, or why there is none.
template <typename T>
using Field = std::expected<T, FieldError>;

/// A string member, viewed in the document (valid while the document lives).
Field<std::string_view> stringField(const boost::json::object& object,
                                    std::string_view key) noexcept;

/// An integer member within 64 signed bits. The parser keeps non-negative integers above
/// INT64_MAX as unsigned: those are out of range. 1.0, "1" and true are of the wrong kind.
Field<std::int64_t> int64Field(const boost::json::object& object, std::string_view key) noexcept;

/// A number member of any form (integer or not), as a double.
Field<double> numberField(const boost::json::object& object, std::string_view key) noexcept;

/// An object member, viewed in the document (never null on success).
Field<const boost::json::object*> objectField(const boost::json::object& object,
                                              std::string_view key) noexcept;

/// An array member, viewed in the document (never null on success).
Field<const boost::json::array*> arrayField(const boost::json::object& object,
                                            std::string_view key) noexcept;

/// A value that is an integer within 64 signed bits, by the rule of `int64Field`.
std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept;

// ---- Rules ----

/// Lenient, for what a server sends: the value, or none for anything else.
template <typename T>
std::optional<T> lenient(const Field<T>& field) noexcept {
  if (!field) return std::nullopt;
  return *field;
}

/// Strict, for an optional member that may be written as null: missing and null read as
/// absent (inner none); a wrong kind is an error.
template <typename T>
std::expected<std::optional<T>, FieldError> nullable(const Field<T>& field) noexcept {
  if (field) return std::optional<T>(*field);
  if (field.error() == FieldError::wrongKind) return std::unexpected(FieldError::wrongKind);
  return std::optional<T>{};
}

/// Strict, for an optional member that is never null: missing reads as absent (inner none);
/// null and a wrong kind are errors.
template <typename T>
std::expected<std::optional<T>, FieldError> omittable(const Field<T>& field) noexcept {
  if (field) return std::optional<T>(*field);
  if (field.error() != FieldError::missing) return std::unexpected(field.error());
  return std::optional<T>{};
}

}  // namespace norvo::support
