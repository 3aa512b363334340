#include "norvo/support/json_read.hpp"

#include <boost/json/parse.hpp>
#include <limits>

namespace norvo::support {
namespace {

// The member, or why there is none before its kind is looked at.
Field<const boost::json::value*> member(const boost::json::object& object,
                                        std::string_view key) noexcept {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::unexpected(FieldError::missing);
  if (value->is_null()) return std::unexpected(FieldError::null);
  return value;
}

}  // namespace

boost::json::parse_options jsonParseOptions() noexcept {
  boost::json::parse_options options;
  options.max_depth = maxJsonDepth;
  return options;
}

std::optional<boost::json::value> parseJson(std::string_view text,
                                            boost::json::storage_ptr storage) noexcept {
  try {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, std::move(storage), jsonParseOptions());
    if (ec) return std::nullopt;
    return value;
  } catch (...) {  // allocation failure on a huge input
    return std::nullopt;
  }
}

std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

Field<std::string_view> stringField(const boost::json::object& object,
                                    std::string_view key) noexcept {
  const auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const boost::json::string* text = (*value)->if_string();
  if (text == nullptr) return std::unexpected(FieldError::wrongKind);
  return std::string_view(text->data(), text->size());
}

Field<std::int64_t> int64Field(const boost::json::object& object, std::string_view key) noexcept {
  const auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const auto number = asInt64(**value);
  if (!number) return std::unexpected(FieldError::wrongKind);
  return *number;
}

Field<double> numberField(const boost::json::object& object, std::string_view key) noexcept {
  const auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const boost::json::value& number = **value;
  if (number.is_double()) return number.get_double();
  if (number.is_int64()) return static_cast<double>(number.get_int64());
  if (number.is_uint64()) return static_cast<double>(number.get_uint64());
  return std::unexpected(FieldError::wrongKind);
}

Field<const boost::json::object*> objectField(const boost::json::object& object,
                                              std::string_view key) noexcept {
  const auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const boost::json::object* found = (*value)->if_object();
  if (found == nullptr) return std::unexpected(FieldError::wrongKind);
  return found;
}

Field<const boost::json::array*> arrayField(const boost::json::object& object,
                                            std::string_view key) noexcept {
  const auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  const boost::json::array* found = (*value)->if_array();
  if (found == nullptr) return std::unexpected(FieldError::wrongKind);
  return found;
}

}  // namespace norvo::support
