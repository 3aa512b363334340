#pragma once

/// Byte strings and secret byte buffers shared by every stand-in and the library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace norvo::platform {

/// An owned byte string, compared by content.
using Bytes = std::vector<std::uint8_t>;
/// A borrowed view of bytes.
using ByteView = std::span<const std::uint8_t>;

/// Overwrites memory in a way the optimiser may not remove.
void wipe(void* data, std::size_t size) noexcept;

/// Allocator that wipes every buffer before giving it back, so key bytes and decrypted
/// plaintext never linger in freed memory, also across a vector's reallocation.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

/// Bytes that are secret (key material, plaintext): wiped when freed.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// Views a text's bytes, as UTF-8 is stored, without copying.
inline ByteView bytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Views bytes as text, without copying or checking the encoding.
inline std::string_view textOf(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace norvo::platform
