// Responses that find the keychain busy wait, in order, and are given up only after their
// patience, or when the host ends.

#include "norvo/desktop/answer_retries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo::desktop {
namespace {

using Clock = AnswerRetries::Clock;
using Answer = AnswerRetries::Answer;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(100);

// Responses whose answer is the text they carry, while the keychain is busy or not.
class AnswerRetriesTest : public ::testing::Test {
 protected:
  void respond(std::string text, Clock::time_point now) {
    retries_.add(ServerEvent{ServerEvent::Kind::action, 1, std::move(text)}, ShownNotification{},
                 now);
  }

  void answer(Clock::time_point now, bool last = false) {
    retries_.answer(
        now, last,
        [this](const AnswerRetries::Pending& waiting) -> Answer {
          ++tries_;
          if (waiting.event.text == "forged") return std::unexpected(NoAnswer::noActionRequest);
          if (busy_) return std::unexpected(NoAnswer::keychainBusy);
          return boost::json::object{{"said", waiting.event.text}};
        },
        [this](const AnswerRetries::Pending&, const Answer& answer) {
          outcomes_.push_back(answer ? std::string(answer->at("said").as_string())
                                     : std::string(name(answer.error())));
        });
  }

  AnswerRetries retries_;
  bool busy_ = true;
  int tries_ = 0;
  std::vector<std::string> outcomes_;
};

TEST_F(AnswerRetriesTest, WaitInOrderUntilTheKeychainIsFree) {
  respond("first", kStart);
  answer(kStart);
  respond("second", kStart);  // behind the first, though its turn has not come
  answer(kStart);
  EXPECT_EQ(tries_, 1);
  EXPECT_EQ(retries_.due(), kStart + AnswerRetries::interval);
  answer(kStart + AnswerRetries::interval);
  EXPECT_EQ(tries_, 2);
  EXPECT_TRUE(outcomes_.empty());

  busy_ = false;
  answer(kStart + 2 * AnswerRetries::interval);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(retries_.empty());
}

TEST_F(AnswerRetriesTest, AreGivenUpWithTheKeychainsReasonOnceTheirPatienceRunsOut) {
  respond("first", kStart);
  respond("second", kStart + std::chrono::seconds(30));
  answer(kStart);
  answer(kStart + AnswerRetries::patience);
  EXPECT_EQ(outcomes_, std::vector<std::string>{"keychainBusy"});
  answer(kStart + std::chrono::seconds(30) + AnswerRetries::patience);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"keychainBusy", "keychainBusy"}));
  EXPECT_TRUE(retries_.empty());
}

TEST_F(AnswerRetriesTest, OtherReasonsAndTheLastTryEndThemAtOnce) {
  respond("forged", kStart);
  respond("first", kStart);
  respond("second", kStart);
  answer(kStart);
  EXPECT_EQ(outcomes_, std::vector<std::string>{"noActionRequest"});
  answer(kStart, /*last=*/true);
  EXPECT_EQ(outcomes_,
            (std::vector<std::string>{"noActionRequest", "keychainBusy", "keychainBusy"}));
  EXPECT_TRUE(retries_.empty());
}

}  // namespace
}  // namespace norvo::desktop
