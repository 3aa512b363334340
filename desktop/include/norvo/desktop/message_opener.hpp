#pragma once

/// A message the distributor handed over, opened with its registration's keys into the payload
/// line the host shows, or the reason it is dropped.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"
#include "norvo/push/content_coding.hpp"
#include "norvo/push/push_registration.hpp"

namespace norvo::desktop {

/// Why a message is dropped unseen. A message that does not open is never shown, not even as
/// a placeholder: anyone who learns an endpoint could post to it.
struct MessageDrop {
  enum class Kind {
    unknownToken,     ///< no registration has the token it came with
    tooLong,          ///< over `maxMessageLength` bytes: no push service sends it
    notDecrypted,     ///< the registration's keys do not open it (`coding` says why)
    notAPayloadLine,  ///< it opened to text with a line break or a NUL: no payload line
  };
  Kind kind = Kind::unknownToken;
  ContentCodingError coding = ContentCodingError::internal;  ///< for `notDecrypted`

  /// The case name for the log: "unknownToken", "tooLong", "notDecrypted: <coding error>",
  /// "notAPayloadLine". It never holds the message's bytes.
  std::string name() const;

  bool operator==(const MessageDrop&) const = default;
};

/// The largest message a distributor hands over, in bytes.
inline constexpr std::size_t maxMessageLength = 4096;

/// Opens `body`, a message for `registration` (none: no registration has its token). The
/// payload line comes without its line break, in wiped memory; the plaintext of a body that
/// opens but is no payload line is wiped before the drop is told.
std::expected<platform::SecretText, MessageDrop> openMessage(const PushRegistration* registration,
                                                             platform::ByteView body);

}  // namespace norvo::desktop
