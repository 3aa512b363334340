#include "norvo/desktop/message_opener.hpp"

#include <algorithm>

namespace norvo::desktop {

std::string MessageDrop::name() const {
  switch (kind) {
    case Kind::unknownToken:
      return "unknownToken";
    case Kind::tooLong:
      return "tooLong";
    case Kind::notDecrypted:
      return "notDecrypted: " + std::string(norvo::name(coding));
    case Kind::notAPayloadLine:
      return "notAPayloadLine";
  }
  return "unknown";
}

std::expected<platform::SecretText, MessageDrop> openMessage(const PushRegistration* registration,
                                                             platform::ByteView body) {
  using Kind = MessageDrop::Kind;
  // The size first: a body no push service sends is not worth a key agreement.
  if (body.size() > maxMessageLength) return std::unexpected(MessageDrop{Kind::tooLong});
  if (registration == nullptr) return std::unexpected(MessageDrop{Kind::unknownToken});
  const auto receiver = registration->receiver();
  if (!receiver)
    return std::unexpected(MessageDrop{Kind::notDecrypted, ContentCodingError::internal});
  auto plaintext = receiver->decrypt(body);
  if (!plaintext) return std::unexpected(MessageDrop{Kind::notDecrypted, plaintext.error()});
  // The extension reads one payload per line: a break inside would split it in two.
  const bool oneLine = std::none_of(plaintext->begin(), plaintext->end(), [](std::uint8_t b) {
    return b == '\n' || b == '\r' || b == '\0';
  });
  if (!oneLine) return std::unexpected(MessageDrop{Kind::notAPayloadLine});
  platform::SecretText line;
  line.reserve(plaintext->size());
  line.append(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  return line;
}

}  // namespace norvo::desktop
