#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace norvo::fuzz {

/// Stops the run at once when a property does not hold, so libFuzzer keeps the input.
inline void require(bool property) {
  if (!property) __builtin_trap();
}

/// The fuzz input as text; the parsers take arbitrary bytes, invalid UTF-8 included.
inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Splits at the first `separator`: the part before it, and the rest (empty when absent).
/// Seeds stay readable text with one field per line.
inline std::pair<std::string_view, std::string_view> splitFirst(std::string_view text,
                                                                char separator = '\n') {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace norvo::fuzz
