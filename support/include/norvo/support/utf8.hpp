#pragma once

/// Strict UTF-8: checking, decoding and encoding code points. Overlong forms, surrogates,
/// values above U+10FFFF and sequences cut short are all invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::support {

/// Whether `text` is valid UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

/// One code point and how many bytes its encoding takes.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

/// The code point `text` starts with; none when `text` is empty or does not start with a
/// valid encoding. Lets a caller walk a text without making a decoded copy of it.
std::optional<CodePoint> firstCodePoint(std::string_view text) noexcept;

/// The code points of `text`, or none when it is not valid UTF-8.
std::optional<std::u32string> decodeUtf8(std::string_view text);

/// Appends the encoding of one valid code point.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace norvo::support
