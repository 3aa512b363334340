#pragma once

/// Base64 of RFC 4648: the standard alphabet with padding, decoded strictly, and the
/// URL-safe alphabet without padding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo::platform {

/// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(ByteView bytes);

/// Length of `base64Encode` of `byteCount` bytes.
constexpr std::size_t base64EncodedLength(std::size_t byteCount) noexcept {
  return (byteCount + 2) / 3 * 4;
}

/// As `base64Encode`, into `out`, which has room for `base64EncodedLength(bytes.size())`
/// characters: for a caller that owns the text's memory (a JSON string, say).
void base64EncodeTo(ByteView bytes, char* out) noexcept;

/// As `base64Encode`, appended to `out`: a key's text is the key, so it is written straight
/// into wiped memory and no other copy of it is made.
void base64EncodeTo(ByteView bytes, SecretText& out);

/// As `base64Encode`, as secret text (for key bytes).
SecretText base64EncodeSecret(ByteView bytes);

/// Strict decoding of the standard alphabet: the length must be a multiple of four, every
/// character must be in the alphabet (no space, tab or line break is skipped), "=" may only
/// end the text (at most two), and the unused bits before the padding must be zero, so each
/// byte string has exactly one accepted text. Anything else gives none.
std::optional<Bytes> base64Decode(std::string_view text);

/// As `base64Decode`, into a buffer that is wiped when freed (for key bytes).
std::optional<SecretBytes> base64DecodeSecret(std::string_view text);

/// URL-safe alphabet ("-" and "_"), without padding.
std::string base64UrlEncode(ByteView bytes);

/// Strict decoding of the URL-safe alphabet, as keys travel in web records: without padding,
/// or with the "=" that completes the last group of four (some writers add it); no character
/// of the standard alphabet's "+" and "/", no whitespace, and zero unused bits, as
/// `base64Decode` asks. Anything else gives none.
std::optional<Bytes> base64UrlDecode(std::string_view text);

/// As `base64UrlDecode`, into a buffer that is wiped when freed (for key bytes).
std::optional<SecretBytes> base64UrlDecodeSecret(std::string_view text);

}  // namespace norvo::platform
