#include "norvo/platform/base64.hpp"

#include <array>
#include <cstdint>

namespace norvo::platform {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kStandard.size(); ++i)
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes into any byte container; written by hand because OpenSSL's decoders skip
// whitespace and accept what this format must refuse.
template <typename Out>
std::optional<Out> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  if (padding == 1 && text.back() != '=') return std::nullopt;

  Out out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t significant = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t v = 0;
      if (j < significant) {
        v = kDecodeTable[static_cast<unsigned char>(text[i + j])];
        if (v == kInvalid) return std::nullopt;  // also catches a misplaced "="
      }
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (significant > 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (significant > 3) out.push_back(static_cast<std::uint8_t>(n));
    // Bits below the last whole byte must be zero: one text per byte string.
    if (significant == 2 && (n & 0xffff) != 0) return std::nullopt;
    if (significant == 3 && (n & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandard, /*pad=*/true); }

std::optional<Bytes> base64Decode(std::string_view text) { return decode<Bytes>(text); }

std::optional<SecretBytes> base64DecodeSecret(std::string_view text) {
  return decode<SecretBytes>(text);
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, kUrlSafe, /*pad=*/false); }

}  // namespace norvo::platform
