#include "norvo/push/crypto.hpp"

namespace norvo {
namespace {

using std::chrono::system_clock;

// Age of a message sent at `at` (seconds since 1970) as seen at `now`, in floating point,
// so that any 64-bit `at` is handled without overflow.
double ageInSeconds(std::int64_t at, system_clock::time_point now) {
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return nowSeconds - static_cast<double>(at);
}

}  // namespace

std::expected<PushMessage, PushOpenError> PushCrypto::open(const PushEnvelope& envelope,
                                                           const platform::SymmetricKey& key,
                                                           system_clock::time_point now) {
  if (envelope.version != PushEnvelope::supportedVersion)
    return std::unexpected(PushOpenError::unsupportedVersion);
  if (envelope.ciphertext.size() < tagLength) return std::unexpected(PushOpenError::malformed);
  if (key.bitCount() != 256) return std::unexpected(PushOpenError::malformed);

  const platform::ByteView sealed = envelope.ciphertext;
  const auto encrypted = sealed.first(sealed.size() - tagLength);
  const auto tag = sealed.last(tagLength);
  // A refused nonce and a tag that does not verify are the same failure to the caller.
  auto plaintext =
      platform::aesGcmOpen(key, envelope.nonce, encrypted, tag, platform::bytesOf(envelope.keyID));
  if (!plaintext) return std::unexpected(PushOpenError::authenticationFailed);

  auto message = PushMessage::fromJson(platform::textOf(*plaintext));
  if (!message) return std::unexpected(PushOpenError::malformed);

  if (message->at && ageInSeconds(*message->at, now) > staleAfter)
    return std::unexpected(PushOpenError::stale);
  return std::move(*message);
}

std::expected<PushEnvelope, platform::CryptoError> PushCrypto::seal(
    platform::ByteView plaintext, std::string_view keyID, const platform::SymmetricKey& key,
    platform::ByteView nonce) {
  auto sealed = platform::aesGcmSeal(key, nonce, plaintext, platform::bytesOf(keyID));
  if (!sealed) return std::unexpected(sealed.error());
  return PushEnvelope{PushEnvelope::supportedVersion, std::string(keyID),
                      platform::Bytes(nonce.begin(), nonce.end()), std::move(*sealed)};
}

}  // namespace norvo
