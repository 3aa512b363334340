#include "detail/nonces.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "norvo/platform/crypto.hpp"

namespace norvo::detail {
namespace {

constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kBlockLength = kNonceLength * 256;

// Random bytes drawn for this thread and not yet handed out: [next, end).
struct Block {
  std::array<std::uint8_t, kBlockLength> bytes{};
  std::size_t next = kBlockLength;
};
constinit thread_local Block block;

// In a forked child, on the thread that forked: the parent hands out the rest of this block,
// so the child must not. Cleared as a handed-out nonce is: the block lives on, and no later
// draw may ever see these bytes again.
void dropBlockInChild() noexcept {
  block.bytes.fill(0);
  block.next = kBlockLength;
}

std::once_flag forkHandlerRegistered;

}  // namespace

bool drawNonce(std::span<std::uint8_t, 12> out) noexcept {
  try {
    std::call_once(forkHandlerRegistered,
                   [] { ::pthread_atfork(nullptr, nullptr, dropBlockInChild); });
    if (block.next + kNonceLength > kBlockLength) {
      auto bytes = platform::randomBytes(kBlockLength);
      if (!bytes) return false;
      std::copy(bytes->begin(), bytes->end(), block.bytes.begin());
      block.next = 0;
    }
    const auto nonce = std::span(block.bytes).subspan(block.next, kNonceLength);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    // Handed out once: cleared, so that no later call could ever see these bytes again.
    std::fill(nonce.begin(), nonce.end(), std::uint8_t{0});
    block.next += kNonceLength;
    return true;
  } catch (...) {  // allocation failure or a failed once-call: no nonce
    return false;
  }
}

}  // namespace norvo::detail
