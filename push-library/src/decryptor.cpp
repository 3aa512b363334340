#include "norvo/push/decryptor.hpp"

#include "norvo/push/crypto.hpp"
#include "norvo/push/origin.hpp"

namespace norvo {

std::expected<PushMessage, PushOpenError> PushDecryptor::open(
    const PushEnvelope& envelope, std::chrono::system_clock::time_point now) const {
  return open(envelope, now, CandidateObserver{});
}

std::expected<PushMessage, PushOpenError> PushDecryptor::open(
    const PushEnvelope& envelope, std::chrono::system_clock::time_point now,
    const CandidateObserver& observer) const {
  const std::vector<PushDevice> candidates = store_.devices(envelope.keyID);
  if (candidates.empty()) return std::unexpected(PushOpenError::noKey);

  PushOpenError lastError = PushOpenError::noKey;
  for (const PushDevice& candidate : candidates) {
    auto message = PushCrypto::open(envelope, candidate.symmetricKey(), now);
    if (!message) {
      lastError = message.error();
    } else if (PushOrigin::same(message->origin, candidate.origin)) {
      if (observer) observer(candidate, std::nullopt);
      return message;
    } else {
      // A key one server holds must never let it speak for another.
      lastError = PushOpenError::originMismatch;
    }
    if (observer) observer(candidate, lastError);
  }
  return std::unexpected(lastError);
}

std::expected<PushMessage, PushOpenError> PushDecryptor::open(
    const boost::json::object& userInfo, std::chrono::system_clock::time_point now) const {
  const auto envelope = PushEnvelope::parse(userInfo);
  if (!envelope) return std::unexpected(PushOpenError::notSealed);
  return open(*envelope, now);
}

}  // namespace norvo
