#pragma once

/// Sealing a plaintext into an envelope and opening an envelope into a message with one key.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

/// AES-256-GCM with a 12-byte nonce, a 16-byte tag and the key identifier's UTF-8 bytes as
/// additional data. No instances, no state: both operations are pure and thread-safe.
struct PushCrypto {
  PushCrypto() = delete;

  /// Length of the tag at the end of an envelope's ciphertext, in bytes.
  static constexpr std::size_t tagLength = 16;
  /// Length of the nonce senders draw for every seal, in bytes (96 bits).
  static constexpr std::size_t nonceLength = 12;
  /// Age in seconds (7 days) beyond which a message is stale.
  static constexpr double staleAfter = 604800.0;

  /// Opens with one key. Checks, in order: version, ciphertext length, 256-bit key, nonce,
  /// authentication, message JSON, freshness; the first failure is the one error reported.
  /// The message's origin is not checked here.
  static std::expected<PushMessage, PushOpenError> open(const PushEnvelope& envelope,
                                                        const platform::SymmetricKey& key,
                                                        std::chrono::system_clock::time_point now);

  /// Seals `plaintext` (for push, a message's JSON) into a version-1 envelope. Any key length
  /// AES accepts seals; the caller supplies a fresh nonce for every seal under one key.
  static std::expected<PushEnvelope, platform::CryptoError> seal(platform::ByteView plaintext,
                                                                 std::string_view keyID,
                                                                 const platform::SymmetricKey& key,
                                                                 platform::ByteView nonce);
};

}  // namespace norvo
