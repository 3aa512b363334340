#include "norvo/push/payload.hpp"

#include <array>
#include <boost/json/serialize.hpp>
#include <optional>

#include "detail/message_json.hpp"
#include "detail/nonces.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/notification_content.hpp"
#include "norvo/push/origin.hpp"
#include "norvo/support/utf8.hpp"

namespace norvo {
namespace {

using std::chrono::system_clock;

// Only a server address opens: the extension compares the message's origin with the one a
// device registered, and no device registers anything but its server's http(s) URL.
bool isServerURL(std::string_view origin) {
  // A sender seals message after message from its one origin: the last accepted one is
  // remembered per thread, and parsing it again is saved.
  thread_local std::string lastAccepted;
  if (!lastAccepted.empty() && origin == lastAccepted) return true;
  const auto canonical = canonicalOrigin(origin);
  if (!canonical || !(canonical->starts_with("https://") || canonical->starts_with("http://")))
    return false;
  lastAccepted.assign(origin);
  return true;
}

// The first reason why `message` sealed under `keyID` and `key` could never open, if any.
std::optional<PushSealError> neverOpens(const PushMessage& message, std::string_view keyID,
                                        const platform::SymmetricKey& key) {
  if (key.bitCount() != 256) return PushSealError::keyNot256Bits;
  if (keyID.empty()) return PushSealError::emptyKeyID;
  // Text that is not UTF-8 would make the payload or the sealed JSON unreadable.
  if (!support::isValidUtf8(keyID)) return PushSealError::keyIDNotUTF8;
  if (!support::isValidUtf8(message.title)) return PushSealError::titleNotUTF8;
  if (!support::isValidUtf8(message.body)) return PushSealError::bodyNotUTF8;
  if (message.conversation && !support::isValidUtf8(*message.conversation))
    return PushSealError::conversationNotUTF8;
  if (message.kind && !support::isValidUtf8(*message.kind)) return PushSealError::kindNotUTF8;
  if (!support::isValidUtf8(message.origin) || !isServerURL(message.origin))
    return PushSealError::originNotServerURL;
  return std::nullopt;
}

std::int64_t secondsSince1970(system_clock::time_point instant) {
  return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

// The JSON text of `PushPayload::wrapping(envelope)`, written straight into one string: a
// document built and serialized for every payload cost a third of sealing.
std::string payloadText(const PushEnvelope& envelope) {
  static const std::string head = [] {
    std::string text = boost::json::serialize(
        boost::json::object{{"title", PushNotificationContent::placeholderTitle},
                            {"body", PushNotificationContent::placeholderBody}});
    return R"({"aps":{"alert":)" + text + R"(,"mutable-content":1},"jam":{"v":)";
  }();
  const std::string keyID = boost::json::serialize(boost::json::string_view(envelope.keyID));
  const std::size_t nonceLength = platform::base64EncodedLength(envelope.nonce.size());
  const std::size_t sealedLength = platform::base64EncodedLength(envelope.ciphertext.size());
  std::string text;
  text.reserve(head.size() + keyID.size() + nonceLength + sealedLength + 40);
  text += head;
  text += std::to_string(envelope.version);
  text += R"(,"k":)";
  text += keyID;
  text += R"(,"n":")";
  text.resize(text.size() + nonceLength);
  platform::base64EncodeTo(envelope.nonce, text.data() + text.size() - nonceLength);
  text += R"(","c":")";
  text.resize(text.size() + sealedLength);
  platform::base64EncodeTo(envelope.ciphertext, text.data() + text.size() - sealedLength);
  text += R"("}})";
  return text;
}

}  // namespace

std::expected<std::string, PushSealError> PushPayload::seal(const PushMessage& message,
                                                            std::string_view keyID,
                                                            const platform::SymmetricKey& key) {
  // Checked before a nonce is drawn: a refusal costs no randomness.
  if (const auto refusal = neverOpens(message, keyID, key)) return std::unexpected(*refusal);
  std::array<std::uint8_t, PushCrypto::nonceLength> nonce{};
  if (!detail::drawNonce(nonce)) return std::unexpected(PushSealError::randomSourceFailed);
  return seal(message, keyID, key, nonce, system_clock::now());
}

std::expected<std::string, PushSealError> PushPayload::seal(const PushMessage& message,
                                                            std::string_view keyID,
                                                            const platform::SymmetricKey& key,
                                                            platform::ByteView nonce,
                                                            system_clock::time_point now) {
  if (const auto refusal = neverOpens(message, keyID, key)) return std::unexpected(*refusal);
  if (nonce.size() != PushCrypto::nonceLength)
    return std::unexpected(PushSealError::nonceNot96Bits);

  // A message without a time is stamped in its JSON text; the message itself is not copied.
  const platform::SecretText plaintext =
      detail::messageJson(message, message.at ? message.at : secondsSince1970(now));
  auto envelope = PushCrypto::seal(platform::bytesOf(plaintext.reveal()), keyID, key, nonce);
  if (!envelope) return std::unexpected(PushSealError::sealFailed);
  return payloadText(*envelope);
}

boost::json::object PushPayload::wrapping(const PushEnvelope& envelope) {
  boost::json::object alert{{"title", PushNotificationContent::placeholderTitle},
                            {"body", PushNotificationContent::placeholderBody}};
  return boost::json::object{
      {"aps", boost::json::object{{"alert", std::move(alert)}, {"mutable-content", 1}}},
      {"jam", envelope.dictionary()}};
}

}  // namespace norvo
