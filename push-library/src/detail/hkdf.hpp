#pragma once

/// HKDF with SHA-256 (RFC 5869) as message encryption uses it: every key it derives is at
/// most one hash long, so the expansion is a single HMAC.

#include <cstddef>

#include "norvo/platform/bytes.hpp"

namespace norvo::detail {

/// HKDF-Extract: HMAC-SHA-256 of `inputKey` under `salt`.
platform::SecretBytes hkdfExtract(platform::ByteView salt, platform::ByteView inputKey);

/// HKDF-Expand to `length` bytes, at most 32: HMAC-SHA-256 of `info` and the counter 1 under
/// `pseudorandomKey`, cut to `length`.
platform::SecretBytes hkdfExpand(platform::ByteView pseudorandomKey, platform::ByteView info,
                                 std::size_t length);

}  // namespace norvo::detail
