#include "norvo/push/web_push_encryption.hpp"

#include "detail/hkdf.hpp"
#include "detail/web_push_keys.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/content_coding.hpp"

namespace norvo {

std::string_view name(WebPushEncryptError error) noexcept {
  switch (error) {
    case WebPushEncryptError::payloadTooLarge:
      return "payloadTooLarge";
    case WebPushEncryptError::deviceKeyUnusable:
      return "deviceKeyUnusable";
    case WebPushEncryptError::internal:
      return "internal";
  }
  return "internal";
}

namespace detail {

platform::SecretBytes webPushInputKey(platform::ByteView sharedSecret, platform::ByteView auth,
                                      platform::ByteView devicePoint,
                                      platform::ByteView senderPoint) {
  const platform::SecretBytes prk = hkdfExtract(auth, sharedSecret);
  static constexpr std::string_view kInfo{"WebPush: info\0", 14};
  platform::Bytes info(kInfo.begin(), kInfo.end());
  info.insert(info.end(), devicePoint.begin(), devicePoint.end());
  info.insert(info.end(), senderPoint.begin(), senderPoint.end());
  return hkdfExpand(prk, info, 32);
}

std::expected<platform::Bytes, WebPushEncryptError> encryptWebPush(platform::ByteView payload,
                                                                   platform::ByteView devicePoint,
                                                                   platform::ByteView auth,
                                                                   const P256PrivateKey& sender,
                                                                   platform::ByteView salt) {
  if (payload.size() > WebPushEncryption::maxPayloadLength)
    return std::unexpected(WebPushEncryptError::payloadTooLarge);
  const auto shared = sender.sharedSecret(devicePoint);
  if (!shared) return std::unexpected(WebPushEncryptError::deviceKeyUnusable);
  const platform::SecretBytes inputKey =
      webPushInputKey(*shared, auth, devicePoint, sender.publicPoint());
  auto body = Aes128gcm::encryptOneRecord(inputKey, salt, sender.publicPoint(),
                                          WebPushEncryption::recordSize, payload);
  if (!body) return std::unexpected(WebPushEncryptError::internal);
  return std::move(*body);
}

}  // namespace detail

std::expected<platform::Bytes, WebPushEncryptError> WebPushEncryption::encrypt(
    platform::ByteView payload, const PushSubscription& subscription) {
  // Checked first: a payload too large costs no key generation.
  if (payload.size() > maxPayloadLength)
    return std::unexpected(WebPushEncryptError::payloadTooLarge);
  const auto sender = P256PrivateKey::generate();
  const auto salt = platform::randomBytes(Aes128gcm::saltLength);
  if (!sender || !salt) return std::unexpected(WebPushEncryptError::internal);
  return detail::encryptWebPush(payload, subscription.p256dh, subscription.auth, *sender, *salt);
}

}  // namespace norvo
