#pragma once

// Fresh AES-GCM nonces for sealing. Private to the library.

#include <cstdint>
#include <span>

namespace norvo::detail {

/// Fills `out` with 12 bytes from the system's random source that no other call has handed
/// out, or gives false when the source fails. Bytes are drawn in blocks, one block per thread,
/// since one draw per nonce costs more than the whole seal; a forked child drops what its
/// parent had drawn rather than hand the same nonces out again. Thread-safe.
bool drawNonce(std::span<std::uint8_t, 12> out) noexcept;

}  // namespace norvo::detail
