#pragma once

/// What became of one push: the word a server acts on, the push service's HTTP status and a
/// short reason.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

/// What the server should do next, in one word.
enum class SendResult {
  sent,         ///< the push service took the message
  gone,         ///< 404 or 410: the subscription no longer exists; forget that device
  tooLarge,     ///< the payload is larger than a push carries (413, or refused before sending)
  rateLimited,  ///< 429: the push service asks the server to slow down
  refused,      ///< the request cannot succeed as it is: bad subscription, endpoint not
                ///< allowed, redirect, or another 4xx
  failed,       ///< no answer, a transport error or a 5xx: may succeed later
};

/// "sent", "gone", "tooLarge", "rateLimited", "refused", "failed".
std::string_view name(SendResult result) noexcept;

/// One push's outcome.
struct SendOutcome {
  SendResult result = SendResult::failed;
  std::optional<long> status;  ///< the last HTTP status, when a response came
  std::string detail;          ///< a case name (lower camel case); never data of the message
  std::optional<std::chrono::seconds> retryAfter;  ///< the push service's Retry-After

  /// The outcome of a response with `status` (and its Retry-After, when given).
  static SendOutcome ofStatus(long status, std::optional<std::chrono::seconds> retryAfter = {});
  /// An outcome without a response.
  static SendOutcome without(SendResult result, std::string_view detail) {
    return {result, std::nullopt, std::string(detail), std::nullopt};
  }

  /// True for what a later attempt may change: 429 and 5xx.
  bool retryable() const noexcept;

  bool operator==(const SendOutcome&) const = default;
};

/// The delay a Retry-After value asks for: delta seconds or an HTTP date (against `now`);
/// none for anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace norvo
