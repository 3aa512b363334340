#pragma once

// Sees what freed memory still holds: this test binary's operator new and delete go through
// malloc and free, and each block handed out by operator new is looked at as it is freed. Include
// in one source of a test binary only (it replaces the global operator new and delete of that
// binary).

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>

namespace norvo::testing {

/// While one is alive, counts the heap blocks freed that still hold `marker`: a copy of a
/// secret left behind. One at a time, on one thread.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string_view marker) noexcept {
    marker_ = marker;
    found_ = 0;
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch() { marker_ = {}; }

  /// Blocks freed so far that held the marker.
  std::size_t copiesFreed() const noexcept { return found_; }

  /// Called for each block about to be freed; allocates nothing.
  static void look(const void* block, std::size_t size) noexcept {
    if (marker_.empty() || block == nullptr) return;
    if (std::string_view(static_cast<const char*>(block), size).find(marker_) !=
        std::string_view::npos)
      ++found_;
  }

 private:
  static inline std::string_view marker_;
  static inline std::size_t found_ = 0;
};

}  // namespace norvo::testing

// Each block starts with a header holding the size asked for, so that only the bytes handed
// out are looked at (not what malloc's slack may hold from earlier blocks).
namespace norvo::testing::detail {
inline constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace norvo::testing::detail

void* operator new(std::size_t size) {
  using norvo::testing::detail::kHeader;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  return block + kHeader;
}

void operator delete(void* pointer) noexcept {
  using norvo::testing::detail::kHeader;
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
  norvo::testing::FreedMemoryWatch::look(pointer, *reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
