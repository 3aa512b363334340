#include "norvo/platform/payload_content.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace norvo::platform {
namespace {

// ---- Content built from a payload ---------------------------------------------------------

struct PayloadCase {
  std::string_view name;
  std::string_view payload;
  NotificationContent (*expected)();  // without user info: that is always the whole payload
};

// Shown in test output by its name.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

const PayloadCase kPayloadCases[] = {
    {"AlertText", R"({"aps":{"alert":"Hello"}})",
     [] {
       NotificationContent c;
       c.body = "Hello";
       return c;
     }},
    {"AlertObject",
     R"({"aps":{"alert":{"title":"T","subtitle":"S","body":"B","launch-image":"L"}}})",
     [] {
       NotificationContent c;
       c.title = "T";
       c.subtitle = "S";
       c.body = "B";
       c.launchImageName = "L";
       return c;
     }},
    {"AlertObjectWrongKinds", R"({"aps":{"alert":{"title":1,"body":["B"]}}})",
     [] { return NotificationContent{}; }},
    {"IdentifiersAndBadge",
     R"({"aps":{"category":"norvo.message","thread-id":"t1","target-content-id":"x","badge":3}})",
     [] {
       NotificationContent c;
       c.categoryIdentifier = "norvo.message";
       c.threadIdentifier = "t1";
       c.targetContentIdentifier = "x";
       c.badge = 3;
       return c;
     }},
    {"BadgeNotAnInteger", R"({"aps":{"badge":"3"}})", [] { return NotificationContent{}; }},
    {"BadgeZeroKept", R"({"aps":{"badge":0}})",
     [] {
       NotificationContent c;
       c.badge = 0;
       return c;
     }},
    {"SoundText", R"({"aps":{"sound":"default"}})",
     [] {
       NotificationContent c;
       c.sound = "default";
       return c;
     }},
    {"SoundObject", R"({"aps":{"sound":{"critical":1,"name":"chime.aiff","volume":0.5}}})",
     [] {
       NotificationContent c;
       c.sound = "chime.aiff";
       return c;
     }},
    {"InterruptionLevelTimeSensitive", R"({"aps":{"interruption-level":"time-sensitive"}})",
     [] {
       NotificationContent c;
       c.interruptionLevel = InterruptionLevel::timeSensitive;
       return c;
     }},
    {"InterruptionLevelPassive", R"({"aps":{"interruption-level":"passive"}})",
     [] {
       NotificationContent c;
       c.interruptionLevel = InterruptionLevel::passive;
       return c;
     }},
    {"InterruptionLevelUnknownKeepsDefault", R"({"aps":{"interruption-level":"loud"}})",
     [] { return NotificationContent{}; }},
    {"RelevanceScoreReal", R"({"aps":{"relevance-score":0.75}})",
     [] {
       NotificationContent c;
       c.relevanceScore = 0.75;
       return c;
     }},
    {"RelevanceScoreInteger", R"({"aps":{"relevance-score":1}})",
     [] {
       NotificationContent c;
       c.relevanceScore = 1.0;
       return c;
     }},
    {"NoAps", R"({"jam":{"v":1}})", [] { return NotificationContent{}; }},
    {"ApsNotAnObject", R"({"aps":"x"})", [] { return NotificationContent{}; }},
};

class PayloadContent : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadContent, IsBuiltAsTheSystemBuildsIt) {
  const PayloadCase& c = GetParam();
  const boost::json::object payload = boost::json::parse(c.payload).as_object();
  NotificationContent expected = c.expected();
  expected.userInfo = payload;
  EXPECT_EQ(contentFromPayload(payload), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PayloadContent, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct MutableCase {
  std::string_view name;
  std::string_view payload;
  bool mutableContent;
};

// Shown in test output by its name.
void PrintTo(const MutableCase& c, std::ostream* os) { *os << c.name; }

constexpr MutableCase kMutableCases[] = {
    {"One", R"({"aps":{"mutable-content":1}})", true},
    {"OnePointZero", R"({"aps":{"mutable-content":1.0}})", true},
    {"Zero", R"({"aps":{"mutable-content":0}})", false},
    {"Two", R"({"aps":{"mutable-content":2}})", false},
    {"Missing", R"({"aps":{"alert":"x"}})", false},
    {"Text", R"({"aps":{"mutable-content":"1"}})", false},
    {"True", R"({"aps":{"mutable-content":true}})", false},
    {"AtTopLevelOnly", R"({"mutable-content":1,"aps":{}})", false},
    {"NoAps", R"({})", false},
};

class MutableContent : public ::testing::TestWithParam<MutableCase> {};

TEST_P(MutableContent, OnlyOneAsksForTheService) {
  const MutableCase& c = GetParam();
  EXPECT_EQ(isMutableContent(boost::json::parse(c.payload).as_object()), c.mutableContent);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutableContent, ::testing::ValuesIn(kMutableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::platform
