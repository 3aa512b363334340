#include "norvo/push/thread_id.hpp"

#include "norvo/platform/base64.hpp"

namespace norvo {

std::string PushThreadID::compute(std::string_view slug, const platform::SymmetricKey& key) {
  const auto code = platform::hmacSha256(key, platform::bytesOf(slug));
  // 12 bytes encode to exactly 16 characters, so no padding is ever needed.
  return platform::base64UrlEncode(platform::ByteView(code).first(12));
}

}  // namespace norvo
