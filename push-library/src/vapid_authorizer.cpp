#include "norvo/push/vapid_authorizer.hpp"

namespace norvo {

std::optional<VapidAuthorizer> VapidAuthorizer::create(VapidKey key, std::string subject) {
  if (!isVapidSubject(subject)) return std::nullopt;
  return VapidAuthorizer(std::move(key), std::move(subject));
}

VapidAuthorizer::VapidAuthorizer(VapidAuthorizer&& other) noexcept
    : key_(other.key_), subject_(other.subject_) {
  const std::lock_guard lock(other.mutex_);
  tokens_ = std::move(other.tokens_);
}

std::optional<std::string> VapidAuthorizer::authorization(
    std::string_view endpoint, std::chrono::system_clock::time_point now) {
  const auto audience = vapidAudience(endpoint);
  if (!audience) return std::nullopt;
  {
    const std::lock_guard lock(mutex_);
    const auto kept = tokens_.find(*audience);
    if (kept != tokens_.end() && kept->second.expiry - now > minimumLeft)
      return kept->second.header;
  }
  // Signed outside the lock: other audiences need not wait for it. Two threads that miss
  // together both sign; either token serves.
  const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(now + tokenLifetime);
  const auto token = key_.token(*audience, subject_, expiry);
  if (!token) return std::nullopt;
  std::string header = "vapid t=" + *token + ", k=" + key_.publicKey();
  const std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(*audience, Token{header, expiry});
  return header;
}

}  // namespace norvo
