#pragma once

/// A keyed, URL-safe identifier for a conversation.

#include <string>
#include <string_view>

#include "norvo/platform/crypto.hpp"

namespace norvo {

/// Stateless; `compute` is pure and thread-safe.
struct PushThreadID {
  PushThreadID() = delete;
  /// The first 12 bytes of HMAC-SHA-256(key, UTF-8 of slug) as 16 URL-safe base64
  /// characters. The slug's bytes are used exactly as stored (no normalisation).
  static std::string compute(std::string_view slug, const platform::SymmetricKey& key);
};

}  // namespace norvo
