#pragma once

/// The Authorization header of push requests, "vapid t=<token>, k=<public key>", with each
/// token reused for its audience while it has more than an hour left: signing is the dearest
/// step of a request.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/push/vapid_key.hpp"

namespace norvo {

/// Signs and keeps one token per audience (push service origin).
/// Thread safety: `authorization` may be called from many threads at once; `tokens_` is
/// guarded by `mutex_`.
class VapidAuthorizer {
 public:
  /// How long a new token is valid (push services accept at most 24 hours).
  static constexpr std::chrono::hours tokenLifetime{12};
  /// A kept token is used again while more than this is left of it.
  static constexpr std::chrono::hours minimumLeft{1};

  /// For `key`, with `subject` as contact; none for a subject that is neither "mailto:" nor
  /// "https:".
  static std::optional<VapidAuthorizer> create(VapidKey key, std::string subject);

  VapidAuthorizer(VapidAuthorizer&& other) noexcept;

  /// The header value for a request to `endpoint` at `now`; none for an endpoint that is no
  /// absolute URL, or when signing fails.
  std::optional<std::string> authorization(std::string_view endpoint,
                                           std::chrono::system_clock::time_point now);

  const VapidKey& key() const noexcept { return key_; }

 private:
  VapidAuthorizer(VapidKey key, std::string subject)
      : key_(std::move(key)), subject_(std::move(subject)) {}

  struct Token {
    std::string header;
    std::chrono::system_clock::time_point expiry;
  };
  const VapidKey key_;
  const std::string subject_;
  std::mutex mutex_;
  std::map<std::string, Token, std::less<>> tokens_;  ///< by audience; guarded by `mutex_`
};

}  // namespace norvo
