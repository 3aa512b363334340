// The connector's answer lines: each refusal's reason as the distributor spells it, with words
// of its own, and the subscription line in the form norvo-push send reads.

#include "norvo/desktop/push_answers.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "norvo/push/push_subscription.hpp"

namespace norvo::desktop {
namespace {

struct RefusalCase {
  std::string_view name;
  std::string_view reason;
  RegistrationRefusal refusal;
};

const RefusalCase kRefusals[] = {
    {"actionRequired", "ACTION_REQUIRED", RegistrationRefusal::actionRequired},
    {"vapidRequired", "VAPID_REQUIRED", RegistrationRefusal::vapidRequired},
    {"unauthorized", "UNAUTHORIZED", RegistrationRefusal::unauthorized},
    {"network", "NETWORK", RegistrationRefusal::network},
    {"internalError", "INTERNAL_ERROR", RegistrationRefusal::internalError},
    {"noDistributor", "NO_DISTRIBUTOR", RegistrationRefusal::noDistributor},
    {"severalDistributors", "SEVERAL_DISTRIBUTORS", RegistrationRefusal::severalDistributors},
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, TheReasonReadsBackAndHasWordsOfItsOwn) {
  EXPECT_EQ(refusalFromReason(GetParam().reason), GetParam().refusal);
  EXPECT_EQ(reasonName(GetParam().refusal), GetParam().reason);
  const auto answer =
      registrationFailedAnswer("https://chat.example.com", "mac", GetParam().refusal);
  const auto& body = answer.at("pushRegistrationFailed").as_object();
  EXPECT_EQ(body.at("reason").as_string(), GetParam().reason);
  EXPECT_EQ(body.at("words").as_string(), words(GetParam().refusal));
  for (const RefusalCase& other : kRefusals) {
    if (other.refusal != GetParam().refusal) {
      EXPECT_NE(words(other.refusal), words(GetParam().refusal));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PushAnswersTest, AnUnknownOrEmptyReasonIsAnInternalError) {
  EXPECT_EQ(refusalFromReason("SOMETHING_NEW"), RegistrationRefusal::internalError);
  EXPECT_EQ(refusalFromReason(""), RegistrationRefusal::internalError);
}

TEST(PushAnswersTest, TheSubscriptionLineHoldsWhatSendReads) {
  PushDevice device;
  device.id = "mac";
  device.keyID = "k1";
  device.origin = "https://chat.example.com";
  auto registration = PushRegistration::create(device);
  ASSERT_TRUE(registration.has_value());
  EXPECT_FALSE(subscriptionAnswer(*registration, {}).has_value());  // no endpoint yet
  registration->endpoint = "https://push.example.net/up/1";
  const auto answer = subscriptionAnswer(*registration, {});
  ASSERT_TRUE(answer.has_value());
  const auto& body = answer->at("pushSubscription").as_object();
  EXPECT_EQ(body.at("origin").as_string(), "https://chat.example.com");
  EXPECT_EQ(body.at("deviceID").as_string(), "mac");
  const auto read = PushSubscription::fromJson(body.at("subscription"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, *registration->subscription());
}

}  // namespace
}  // namespace norvo::desktop
