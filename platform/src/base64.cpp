#include "norvo/platform/base64.hpp"

#include <array>
#include <cstdint>
#include <vector>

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

std::size_t encodedLength(std::size_t byteCount, bool pad) noexcept {
  const std::size_t rest = byteCount % 3;
  return byteCount / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Writes the text of `bytes` to `to`, which has room for `encodedLength` characters.
void encodeTo(ByteView bytes, std::string_view alphabet, bool pad, char* to) noexcept {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::uint8_t* from = bytes.data();
  for (std::size_t i = 0; i < whole; ++i, from += 3, to += 4) {
    const std::uint32_t n = (from[0] << 16) | (from[1] << 8) | from[2];
    to[0] = alphabet[(n >> 18) & 63];
    to[1] = alphabet[(n >> 12) & 63];
    to[2] = alphabet[(n >> 6) & 63];
    to[3] = alphabet[n & 63];
  }
  if (rest == 1) {
    const std::uint32_t n = from[0] << 16;
    to[0] = alphabet[(n >> 18) & 63];
    to[1] = alphabet[(n >> 12) & 63];
    if (pad) to[2] = to[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (from[0] << 16) | (from[1] << 8);
    to[0] = alphabet[(n >> 18) & 63];
    to[1] = alphabet[(n >> 12) & 63];
    to[2] = alphabet[(n >> 6) & 63];
    if (pad) to[3] = '=';
  }
}

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  // Sized once and written by index: appending character by character costs more than the
  // encoding itself.
  std::string out(encodedLength(bytes.size(), pad), '\0');
  encodeTo(bytes, alphabet, pad, out.data());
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

  // Sized once and written by index (the output length follows from the text's).
  Out out(text.size() / 4 * 3 - padding);
  std::uint8_t* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last has four significant characters; "=" is not in the table, so
  // one misplaced is caught with any other stranger.
  const std::size_t fullGroups = text.empty() ? 0 : text.size() / 4 - 1;
  for (std::size_t g = 0; g < fullGroups; ++g, from += 4, to += 3) {
    const std::uint8_t a = kDecodeTable[from[0]], b = kDecodeTable[from[1]],
                       c = kDecodeTable[from[2]], d = kDecodeTable[from[3]];
    if ((a | b | c | d) & 0xc0) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{a} << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<std::uint8_t>(n >> 16);
    to[1] = static_cast<std::uint8_t>(n >> 8);
    to[2] = static_cast<std::uint8_t>(n);
  }
  if (text.empty()) return out;

  const std::size_t significant = 4 - padding;
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    std::uint8_t v = 0;
    if (j < significant) {
      v = kDecodeTable[from[j]];
      if (v == kInvalid) return std::nullopt;  // also catches a misplaced "="
    }
    n = (n << 6) | v;
  }
  *to++ = static_cast<std::uint8_t>(n >> 16);
  if (significant > 2) *to++ = static_cast<std::uint8_t>(n >> 8);
  if (significant > 3) *to = static_cast<std::uint8_t>(n);
  // Bits below the last whole byte must be zero: one text per byte string.
  if (significant == 2 && (n & 0xffff) != 0) return std::nullopt;
  if (significant == 3 && (n & 0xff) != 0) return std::nullopt;
  return out;
}

// Decodes the URL-safe alphabet through the standard decoder: the text is spelled over in
// the standard alphabet and padded, in wiped memory, since it may be a key's.
template <typename Out>
std::optional<Out> decodeUrlSafe(std::string_view text) {
  if (text.size() % 4 == 0) {
    // Padding is accepted only where it completes the last group.
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<char, WipingAllocator<char>> standard(text.begin(), text.end());
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode<Out>(std::string_view(standard.data(), standard.size()));
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandard, /*pad=*/true); }

void base64EncodeTo(ByteView bytes, char* out) noexcept {
  encodeTo(bytes, kStandard, /*pad=*/true, out);
}

void base64EncodeTo(ByteView bytes, SecretText& out) {
  base64EncodeTo(bytes, out.extend(base64EncodedLength(bytes.size())).data());
}

SecretText base64EncodeSecret(ByteView bytes) {
  SecretText text;
  base64EncodeTo(bytes, text);
  return text;
}

std::optional<Bytes> base64Decode(std::string_view text) { return decode<Bytes>(text); }

std::optional<SecretBytes> base64DecodeSecret(std::string_view text) {
  return decode<SecretBytes>(text);
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, kUrlSafe, /*pad=*/false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeUrlSafe<Bytes>(text); }

std::optional<SecretBytes> base64UrlDecodeSecret(std::string_view text) {
  return decodeUrlSafe<SecretBytes>(text);
}

}  // namespace norvo::platform
