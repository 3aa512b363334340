#include "norvo/push/send_outcome.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using namespace std::chrono_literals;

struct StatusCase {
  std::string_view name;
  long status;
  SendResult result;
  bool retryable;
};

constexpr StatusCase kStatusCases[] = {
    {"Created", 201, SendResult::sent, false},
    {"NotFound", 404, SendResult::gone, false},
    {"Gone", 410, SendResult::gone, false},
    {"PayloadTooLarge", 413, SendResult::tooLarge, false},
    {"TooManyRequests", 429, SendResult::rateLimited, true},
    {"Redirect", 301, SendResult::refused, false},
    {"TemporaryRedirect", 307, SendResult::refused, false},
    {"BadRequest", 400, SendResult::refused, false},
    {"Forbidden", 403, SendResult::refused, false},
    {"InternalError", 500, SendResult::failed, true},
    {"Unavailable", 503, SendResult::failed, true},
};

class SendOutcomeOfStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SendOutcomeOfStatus, SaysWhatToDo) {
  const StatusCase& c = GetParam();
  const SendOutcome outcome = SendOutcome::ofStatus(c.status);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.retryable(), c.retryable);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendOutcomeOfStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(RetryAfter, ReadsSecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  EXPECT_EQ(parseRetryAfter(" 120\r\n", now), 120s);
  EXPECT_EQ(parseRetryAfter("0", now), 0s);
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:50:37 GMT", now), 60s);
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:40:37 GMT", now), 0s);
  EXPECT_EQ(parseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("", now), std::nullopt);
}

}  // namespace
}  // namespace norvo
