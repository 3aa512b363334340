#include "detail/json.hpp"

#include <functional>
#include <new>

#include "norvo/platform/bytes.hpp"

namespace norvo::detail {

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

}  // namespace norvo::detail
