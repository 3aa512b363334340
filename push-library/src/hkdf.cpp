#include "detail/hkdf.hpp"

#include <algorithm>

#include "norvo/platform/crypto.hpp"

namespace norvo::detail {
namespace {

// HMAC-SHA-256 into wiped memory: the digest is a key.
platform::SecretBytes hmac(platform::ByteView key, platform::ByteView data, std::size_t length) {
  auto digest = platform::hmacSha256(platform::SymmetricKey(key), data);
  platform::SecretBytes out(digest.begin(), digest.begin() + std::min(length, digest.size()));
  platform::wipe(digest.data(), digest.size());
  return out;
}

}  // namespace

platform::SecretBytes hkdfExtract(platform::ByteView salt, platform::ByteView inputKey) {
  return hmac(salt, inputKey, 32);
}

platform::SecretBytes hkdfExpand(platform::ByteView pseudorandomKey, platform::ByteView info,
                                 std::size_t length) {
  platform::SecretBytes block(info.begin(), info.end());
  block.push_back(0x01);
  return hmac(pseudorandomKey, block, length);
}

}  // namespace norvo::detail
