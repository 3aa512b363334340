#pragma once

/// JSON documents that hold secrets (key text, decrypted plaintext, typed words): memory for
/// them that is wiped, and their text written straight into secret text.

#include <boost/json/array.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "norvo/platform/secret_text.hpp"

namespace norvo::platform {

/// Memory for a JSON document that lives only within one call: a buffer inside this object
/// (on the caller's stack) handed out front to back, then blocks from the heap once it is
/// full. Every byte handed out is wiped before it is given back: heap blocks as they are
/// freed, the buffer when this object goes. A small document costs no allocation at all.
/// Thread safety: one document, one thread.
class WipingJsonMemory final : public boost::json::memory_resource {
 public:
  WipingJsonMemory() noexcept = default;
  WipingJsonMemory(const WipingJsonMemory&) = delete;
  WipingJsonMemory& operator=(const WipingJsonMemory&) = delete;
  ~WipingJsonMemory() override;

  /// For the values to build or parse here; they must be destroyed before this object.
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

/// Appends the JSON text of `json` (as boost::json::serialize writes it) to `out`. The
/// serializer writes into the text's own memory: no other copy of the text is made.
void appendJson(SecretText& out, const boost::json::value& json);
void appendJson(SecretText& out, const boost::json::object& json);
void appendJson(SecretText& out, const boost::json::array& json);
/// Appends `text` as a JSON string, quoted and escaped.
void appendJson(SecretText& out, std::string_view text);

/// The JSON text of `json` as secret text.
SecretText secretJson(const boost::json::value& json);

}  // namespace norvo::platform
