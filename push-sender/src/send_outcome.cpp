#include "norvo/push/send_outcome.hpp"

#include <curl/curl.h>

#include <charconv>
#include <string>

namespace norvo {

std::string_view name(SendResult result) noexcept {
  switch (result) {
    case SendResult::sent:
      return "sent";
    case SendResult::gone:
      return "gone";
    case SendResult::tooLarge:
      return "tooLarge";
    case SendResult::rateLimited:
      return "rateLimited";
    case SendResult::refused:
      return "refused";
    case SendResult::failed:
      return "failed";
  }
  return "failed";
}

SendOutcome SendOutcome::ofStatus(long status, std::optional<std::chrono::seconds> retryAfter) {
  const auto with = [&](SendResult result, std::string_view detail) {
    return SendOutcome{result, status, std::string(detail), retryAfter};
  };
  if (status >= 200 && status < 300) return with(SendResult::sent, "accepted");
  if (status == 404 || status == 410) return with(SendResult::gone, "subscriptionGone");
  if (status == 413) return with(SendResult::tooLarge, "payloadTooLarge");
  if (status == 429) return with(SendResult::rateLimited, "rateLimited");
  if (status >= 300 && status < 400) return with(SendResult::refused, "redirectNotFollowed");
  if (status == 401 || status == 403) return with(SendResult::refused, "notAuthorized");
  if (status >= 400 && status < 500) return with(SendResult::refused, "requestRejected");
  if (status >= 500 && status < 600) return with(SendResult::failed, "serverError");
  return with(SendResult::failed, "unexpectedStatus");
}

bool SendOutcome::retryable() const noexcept {
  return status && (*status == 429 || (*status >= 500 && *status < 600));
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc() && end == value.data() + value.size())
    return seconds >= 0 ? std::optional(std::chrono::seconds(seconds)) : std::nullopt;
  // An HTTP date: curl reads every form HTTP allows.
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at < 0) return std::nullopt;
  const auto delay = std::chrono::system_clock::from_time_t(at) - now;
  return std::chrono::ceil<std::chrono::seconds>(std::max(delay, decltype(delay)::zero()));
}

}  // namespace norvo
