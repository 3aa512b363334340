#pragma once

// Field readers for JSON objects from outside: each checks the kind before reading.
// Private to the library.

#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::detail {

/// How deep JSON from outside may nest. Unknown members are ignored whatever they hold, so a
/// message or payload may nest as deep as its size allows: a push payload is at most 4 KiB and
/// each level takes at least two bytes. The limit still refuses nesting without end, which
/// would cost memory per level, and recursion when a parsed document is freed.
inline constexpr std::size_t kMaxJsonDepth = 2048;

/// Parse options with the strict defaults (no comments or trailing commas, valid UTF-8) and
/// the depth above.
boost::json::parse_options strictParseOptions() noexcept;

/// Parses JSON text with the strict options above; none on any error. Never throws.
std::optional<boost::json::value> parseJson(std::string_view text) noexcept;
/// As above, the value's memory taken from `storage` (which must outlive it).
std::optional<boost::json::value> parseJson(std::string_view text,
                                            boost::json::storage_ptr storage) noexcept;

/// Memory for a JSON value that lives only within one call: a buffer on the stack handed out
/// front to back, then blocks from the heap once it is full. Every byte handed out is wiped
/// before it is given back, since the documents read here hold key text and decrypted
/// plaintext; and a small document costs no allocation at all.
class ScratchJsonMemory final : public boost::json::memory_resource {
 public:
  ScratchJsonMemory() noexcept = default;
  ScratchJsonMemory(const ScratchJsonMemory&) = delete;
  ScratchJsonMemory& operator=(const ScratchJsonMemory&) = delete;
  ~ScratchJsonMemory() override;

  /// Values made with this storage must be destroyed before this object.
  boost::json::storage_ptr storage() noexcept { return boost::json::storage_ptr(this); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) unsigned char buffer_[1024];
  std::size_t used_ = 0;  ///< bytes of `buffer_` handed out so far; never goes back
};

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
