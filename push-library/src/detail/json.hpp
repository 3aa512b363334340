#pragma once

// Wiped scratch memory for JSON documents that hold secrets. Private to the library.

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>

namespace norvo::detail {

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

}  // namespace norvo::detail
