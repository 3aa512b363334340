#pragma once

/// The whole push payload a server sends for one message to one device.

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/message.hpp"

namespace norvo {

/// Why a message was not sealed: each case is something the extension could never open, or a
/// failure of the system. Checked in this order; the first that applies is the one reported.
enum class PushSealError {
  keyNot256Bits,        ///< opening takes only 256-bit keys
  emptyKeyID,           ///< an envelope with an empty key identifier is not an envelope
  keyIDNotUTF8,         ///< the key identifier is not valid UTF-8
  titleNotUTF8,         ///< the title is not valid UTF-8
  bodyNotUTF8,          ///< the body is not valid UTF-8
  conversationNotUTF8,  ///< the conversation is not valid UTF-8
  kindNotUTF8,          ///< the kind is not valid UTF-8
  originNotServerURL,   ///< the origin is not an http or https URL with a host (and a valid port)
  nonceNot96Bits,       ///< a given nonce is not `PushCrypto::nonceLength` bytes long
  randomSourceFailed,   ///< the system's random source gave no nonce
  sealFailed,           ///< AES-GCM failed for another reason (allocation, say)
};

/// The case name, exactly as spelled above.
constexpr std::string_view name(PushSealError error) noexcept {
  switch (error) {
    case PushSealError::keyNot256Bits:
      return "keyNot256Bits";
    case PushSealError::emptyKeyID:
      return "emptyKeyID";
    case PushSealError::keyIDNotUTF8:
      return "keyIDNotUTF8";
    case PushSealError::titleNotUTF8:
      return "titleNotUTF8";
    case PushSealError::bodyNotUTF8:
      return "bodyNotUTF8";
    case PushSealError::conversationNotUTF8:
      return "conversationNotUTF8";
    case PushSealError::kindNotUTF8:
      return "kindNotUTF8";
    case PushSealError::originNotServerURL:
      return "originNotServerURL";
    case PushSealError::nonceNot96Bits:
      return "nonceNot96Bits";
    case PushSealError::randomSourceFailed:
      return "randomSourceFailed";
    case PushSealError::sealFailed:
      return "sealFailed";
  }
  return "sealFailed";
}

/// The sending side's one call: message and device key in, the payload text out. No state;
/// every operation is pure apart from the system's clock and random source, and thread-safe.
struct PushPayload {
  PushPayload() = delete;

  /// The payload JSON text, ready to send: "aps" with the neutral alert and "mutable-content"
  /// 1, and the envelope under "jam", sealed with a fresh 96-bit nonce from the system's
  /// random source. A message without `at` is stamped with the current time, so that no
  /// message travels without freshness. Refuses what could never open, saying which.
  static std::expected<std::string, PushSealError> seal(const PushMessage& message,
                                                        std::string_view keyID,
                                                        const platform::SymmetricKey& key);

  /// As `seal`, with the nonce and the current time given: for reproducible test vectors.
  /// A nonce must never be used twice under one key; servers call the form above.
  static std::expected<std::string, PushSealError> seal(const PushMessage& message,
                                                        std::string_view keyID,
                                                        const platform::SymmetricKey& key,
                                                        platform::ByteView nonce,
                                                        std::chrono::system_clock::time_point now);

  /// The payload object around an envelope sealed otherwise (with `PushCrypto::seal`).
  static boost::json::object wrapping(const PushEnvelope& envelope);
};

}  // namespace norvo
