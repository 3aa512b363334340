#include "norvo/push/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordered_key_store.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

using testing::at;
using testing::deviceWithKey;
using testing::OrderedKeyStore;
using testing::sampleMessage;
using testing::sealedUserInfo;

constexpr double kSentAt = 1'700'000'000;
constexpr double kFresh = kSentAt + 100;

const OrderedKeyStore& store() {
  static const OrderedKeyStore keys({deviceWithKey("mac", 0x11, "https://CHAT.example.com:443")});
  return keys;
}

struct RouteCase {
  std::string_view name;
  std::optional<std::string> kind;
  std::optional<std::string> conversation;
  bool routes;
  double now = kFresh;
  std::uint8_t keyFill = 0x11;
  std::optional<PushRouteRefusal> refusal = std::nullopt;  // when there is no route
};

using Reason = PushRouteRefusal::Reason;

const std::vector<RouteCase> kRouteCases = {
    {"ConversationAndKind", "message", "c-42", true},
    {"ConversationWithoutKind", std::nullopt, "c-42", true},
    {"ConversationWithUnmappedKind", "note", "c-42", true},
    {"LastFreshSecond", "message", "c-42", true, kSentAt + 604'800},
    {"NoConversation", "message", std::nullopt, false, kFresh, 0x11, {{Reason::noConversation}}},
    {"NoConversationNoKind",
     std::nullopt,
     std::nullopt,
     false,
     kFresh,
     0x11,
     {{Reason::noConversation}}},
    {"StaleByNow",
     "message",
     "c-42",
     false,
     kSentAt + 8 * 86'400.0,
     0x11,
     {{Reason::notOpened, PushOpenError::stale}}},
    {"WrongKey",
     "message",
     "c-42",
     false,
     kFresh,
     0x22,
     {{Reason::notOpened, PushOpenError::authenticationFailed}}},
};

class RouteMaking : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteMaking, LeadsToTheMessagesConversation) {
  const RouteCase& c = GetParam();
  PushMessage message = sampleMessage();
  message.kind = c.kind;
  message.conversation = c.conversation;
  boost::json::object userInfo = sealedUserInfo(message, c.keyFill);
  // Clear fields beside the envelope never count.
  userInfo["conversation"] = "c-evil";
  userInfo["origin"] = "https://evil.example";

  const auto route = PushRoute::make(userInfo, store(), at(c.now));
  if (c.routes) {
    EXPECT_EQ(route, (PushRoute{message.origin, *c.conversation}));
  } else {
    EXPECT_EQ(route, std::nullopt);
  }
  // The variant with a reason agrees, and names the check that refused.
  const auto explained = PushRoute::makeWithReason(userInfo, store(), at(c.now));
  EXPECT_EQ(explained.has_value(), c.routes);
  if (!c.routes) {
    ASSERT_FALSE(explained.has_value());
    ASSERT_TRUE(c.refusal.has_value());
    EXPECT_EQ(name(explained.error().reason), name(c.refusal->reason));
    EXPECT_EQ(explained.error().openError, c.refusal->openError);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteMaking, ::testing::ValuesIn(kRouteCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(RouteMaking, WithoutEnvelopeThereIsNoRouteAndNoKeyIsAsked) {
  boost::json::object userInfo = sealedUserInfo(sampleMessage());
  userInfo.erase("jam");
  const OrderedKeyStore counting({deviceWithKey("mac", 0x11, "https://chat.example.com")});
  EXPECT_EQ(PushRoute::make(userInfo, counting, at(kFresh)), std::nullopt);
  const auto explained = PushRoute::makeWithReason(userInfo, counting, at(kFresh));
  ASSERT_FALSE(explained.has_value());
  EXPECT_EQ(explained.error(), (PushRouteRefusal{Reason::notOpened, PushOpenError::notSealed}));
  EXPECT_EQ(counting.timesAsked(), 0);
}

TEST(RouteMaking, SameNotificationAtDifferentFreshInstantsGivesEqualRoutes) {
  const boost::json::object userInfo = sealedUserInfo(sampleMessage());
  const auto early = PushRoute::make(userInfo, store(), at(kSentAt));
  const auto late = PushRoute::make(userInfo, store(), at(kSentAt + 6 * 86'400.0));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early, late);
}

}  // namespace
}  // namespace norvo
