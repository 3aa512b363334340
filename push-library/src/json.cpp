#include "detail/json.hpp"

#include <boost/json/parse.hpp>
#include <functional>
#include <new>

#include "norvo/platform/bytes.hpp"

namespace norvo::detail {

boost::json::parse_options strictParseOptions() noexcept {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

std::optional<boost::json::value> parseJson(std::string_view text) noexcept {
  return parseJson(text, {});
}

std::optional<boost::json::value> parseJson(std::string_view text,
                                            boost::json::storage_ptr storage) noexcept {
  try {
    boost::system::error_code ec;
    boost::json::value value =
        boost::json::parse(text, ec, std::move(storage), strictParseOptions());
    if (ec) return std::nullopt;
    return value;
  } catch (...) {  // allocation failure on a huge input
    return std::nullopt;
  }
}

ScratchJsonMemory::~ScratchJsonMemory() { platform::wipe(buffer_, used_); }

void* ScratchJsonMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t start = (used_ + alignment - 1) / alignment * alignment;
  if (alignment <= alignof(std::max_align_t) && start <= sizeof buffer_ &&
      bytes <= sizeof buffer_ - start) {
    used_ = start + bytes;
    return buffer_ + start;
  }
  return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__
             ? ::operator new(bytes, std::align_val_t(alignment))
             : ::operator new(bytes);
}

void ScratchJsonMemory::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  // Memory of the buffer is wiped once, at the end; blocks of the heap as they go.
  const std::less<const void*> before;
  if (!before(pointer, buffer_) && before(pointer, buffer_ + sizeof buffer_)) return;
  platform::wipe(pointer, bytes);
  // Boost.JSON 1.81 gives an object key back with the default alignment though it asked for
  // alignment 1, so the alignment decides only between the plain and the over-aligned pair.
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(pointer, std::align_val_t(alignment));
  } else {
    ::operator delete(pointer);
  }
}

std::optional<std::string> requiredString(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const boost::json::string& text = value->get_string();
  return std::string(text.data(), text.size());
}

std::optional<std::optional<std::string>> optionalString(const boost::json::object& object,
                                                         std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  const boost::json::string& text = value->get_string();
  return std::optional<std::string>(std::string(text.data(), text.size()));
}

std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept {
  if (value.is_int64()) return value.get_int64();
  // The parser keeps non-negative values above INT64_MAX as uint64: out of range here.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

std::optional<std::optional<std::int64_t>> optionalInt64(const boost::json::object& object,
                                                         std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>{};
  auto number = asInt64(*value);
  if (!number) return std::nullopt;
  return std::optional<std::int64_t>(*number);
}

}  // namespace norvo::detail
