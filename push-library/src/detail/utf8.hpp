#pragma once

// Strict UTF-8 decoding and encoding of code points. Private to the library.

#include <optional>
#include <string>
#include <string_view>

namespace norvo::detail {

/// The code points of `text`, or none when it is not valid UTF-8 (overlong forms,
/// surrogates, values above U+10FFFF and truncated sequences are all invalid).
std::optional<std::u32string> decodeUtf8(std::string_view text);

/// Whether `text` is valid UTF-8 by the same rules, without decoding it.
bool isValidUtf8(std::string_view text) noexcept;

/// Appends the UTF-8 encoding of one valid code point.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace norvo::detail
