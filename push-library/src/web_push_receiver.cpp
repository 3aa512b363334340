#include "norvo/push/web_push_receiver.hpp"

#include "detail/web_push_keys.hpp"
#include "norvo/push/push_subscription.hpp"

namespace norvo {

std::optional<WebPushReceiver> WebPushReceiver::create(P256PrivateKey key,
                                                       platform::SecretBytes auth) {
  if (auth.size() != PushSubscription::authLength) return std::nullopt;
  return WebPushReceiver(std::move(key), std::move(auth));
}

std::expected<platform::SecretBytes, ContentCodingError> WebPushReceiver::decrypt(
    platform::ByteView body) const {
  const auto header = Aes128gcm::readHeader(body);
  if (!header) return std::unexpected(header.error());
  if (header->keyId.size() != p256PointLength)
    return std::unexpected(ContentCodingError::keyIdNotAPoint);
  const platform::ByteView records = body.subspan(header->length);
  // A message is one record: a body longer than the record size holds more.
  if (records.size() > header->recordSize)
    return std::unexpected(ContentCodingError::multipleRecords);
  const auto shared = key_.sharedSecret(header->keyId);
  if (!shared) return std::unexpected(ContentCodingError::keyIdNotAPoint);
  const platform::SecretBytes inputKey =
      detail::webPushInputKey(*shared, auth_, key_.publicPoint(), header->keyId);
  return Aes128gcm::decryptRecords(inputKey, *header, records);
}

}  // namespace norvo
