/*
 * Pins down the JSON form of notification contents, actions and categories, and which input their
 * readers refuse. Round-trip tests build a sample, turn it into JSON text with toJson and
 * throughText, and compare what fromJson returns with the original; a refused content read gives
 * an empty result, which equals no content. Two tables of small JSON documents check only whether
 * a read succeeds. The remaining tests cover copying, defaults, level names and hashing.
 */
#include "norvo/platform/notifications.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace norvo::platform {
namespace {

// Through text, as contents travel between the extension runtime and its readers.
boost::json::value throughText(const boost::json::object& object) {
  // Parsing can change the kind of a number: an unsigned value that fits comes back signed. The
  // readers are thus tested on the kinds the parser yields.
  return boost::json::parse(boost::json::serialize(object));
}

// A property left at its default would compare equal even if toJson dropped it, so a new property
// needs a value here that differs from its default. 0.25 is exact in binary, so the scores can be
// compared with ==.
NotificationContent everyPropertySet() {
  NotificationContent content;
  content.title = "Dana in #launch";
  content.subtitle = "Launch";
  content.body = "Ship it? ✅";
  content.categoryIdentifier = "norvo.message";
  content.threadIdentifier = "thread-7";
  content.targetContentIdentifier = "target-7";
  content.badge = 12;
  content.sound = "chime.caf";
  content.launchImageName = "Launch";
  content.interruptionLevel = InterruptionLevel::timeSensitive;
  content.relevanceScore = 0.25;
  content.attachments = {{"img", "file:///tmp/a.png", "public.png"},
                         {"clip", "file:///tmp/b.mov", "public.movie"}};
  content.userInfo =
      boost::json::parse(R"({"aps":{"mutable-content":1},"jam":{"v":1}})").as_object();
  return content;
}

TEST(NotificationContent, JsonRoundTripKeepsEveryProperty) {
  const NotificationContent content = everyPropertySet();
  EXPECT_EQ(NotificationContent::fromJson(throughText(content.toJson())), content);
  const NotificationContent empty;
  EXPECT_EQ(NotificationContent::fromJson(throughText(empty.toJson())), empty);
}

TEST(NotificationContent, JsonKeysAreThePropertyNames) {
  std::set<std::string> keys;
  for (const auto& entry : NotificationContent{}.toJson()) keys.insert(std::string(entry.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"title", "subtitle", "body", "categoryIdentifier",
                                         "threadIdentifier", "targetContentIdentifier", "badge",
                                         "sound", "launchImageName", "interruptionLevel",
                                         "relevanceScore", "attachments", "userInfo"}));
  const boost::json::object json = NotificationContent{}.toJson();
  // at throws for an absent key, so an unset badge must be written as null, not left out.
  EXPECT_TRUE(json.at("badge").is_null());
  EXPECT_TRUE(json.at("sound").is_null());
  EXPECT_EQ(json.at("interruptionLevel"), "active");
}

TEST(NotificationContent, MutableCopyCarriesEveryProperty) {
  const NotificationContent content = everyPropertySet();
  NotificationContent copy = content.mutableCopy();
  EXPECT_EQ(copy, content);
  // The write goes two levels deep, so a copy that shared its nested JSON would also change v in
  // content from 1 to 2.
  copy.userInfo["jam"].as_object()["v"] = 2;
  EXPECT_EQ(content.userInfo.at("jam").at("v"), 1);
}

struct ReadCase {
  std::string_view name;
  std::string_view json;
  bool reads;
};

// Null is accepted for badge and sound but not for title. The relevance score may be the integer
// 1, whereas a badge of 1.5 is refused. 18446744073709551615 is 2^64 - 1, which the parser holds
// as an unsigned number, beyond the signed 64-bit range.
constexpr ReadCase kReadCases[] = {
    {"EmptyObject", "{}", true},
    {"OnlyBody", R"({"body":"x"})", true},
    {"NullBadgeAndSound", R"({"badge":null,"sound":null})", true},
    {"IntegerRelevance", R"({"relevanceScore":1})", true},
    {"UnknownKeyIgnored", R"({"error":"x"})", true},
    {"NotAnObject", R"(["title"])", false},
    {"TitleNotText", R"({"title":1})", false},
    {"NullTitle", R"({"title":null})", false},
    {"BadgeDouble", R"({"badge":1.5})", false},
    {"BadgeText", R"({"badge":"3"})", false},
    {"BadgeTooLarge", R"({"badge":18446744073709551615})", false},
    {"SoundNumber", R"({"sound":1})", false},
    {"UnknownLevel", R"({"interruptionLevel":"urgent"})", false},
    {"LevelOtherCase", R"({"interruptionLevel":"Active"})", false},
    {"RelevanceText", R"({"relevanceScore":"0.5"})", false},
    {"AttachmentsNotArray", R"({"attachments":{}})", false},
    {"AttachmentNotObject", R"({"attachments":["a"]})", false},
    {"AttachmentUrlNumber", R"({"attachments":[{"url":1}]})", false},
    {"UserInfoArray", R"({"userInfo":[]})", false},
};

// Each table has its own fixture, because GoogleTest runs every TEST_P of a suite on all of its
// rows; a shared one would feed action JSON to the content reader.
class NotificationContentReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NotificationContentReading, RefusesMistypedKeys) {
  EXPECT_EQ(NotificationContent::fromJson(boost::json::parse(GetParam().json)).has_value(),
            GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationContentReading, ::testing::ValuesIn(kReadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(NotificationContent, MissingKeysKeepTheirDefaults) {
  const auto content = NotificationContent::fromJson(boost::json::parse(R"({"body":"x"})"));
  ASSERT_TRUE(content.has_value());
  // Only body differs from a default content, so one comparison covers all the other properties.
  NotificationContent expected;
  expected.body = "x";
  EXPECT_EQ(*content, expected);
}

TEST(InterruptionLevel, NamesRoundTrip) {
  for (InterruptionLevel level : {InterruptionLevel::passive, InterruptionLevel::active,
                                  InterruptionLevel::timeSensitive, InterruptionLevel::critical})
    EXPECT_EQ(interruptionLevelFromName(name(level)), level);
  // The round trip would pass with any four distinct names; this fixes one spelling.
  EXPECT_EQ(name(InterruptionLevel::timeSensitive), "timeSensitive");
}

// Pairs a text-input action that has an icon with a plain one that has none, so both shapes are
// converted.
NotificationCategory sampleCategory() {
  return NotificationCategory::make(
      "norvo.message",
      {NotificationAction::makeTextInput(
           "norvo.reply", "Reply", NotificationActionOptions::authenticationRequired,
           NotificationActionIcon::withSystemImageName("arrow"), "Send", "Reply"),
       NotificationAction::make("norvo.archive", "Archive",
                                NotificationActionOptions::authenticationRequired |
                                    NotificationActionOptions::destructive,
                                std::nullopt)},
      {"INSendMessageIntent"}, NotificationCategoryOptions::none);
}

TEST(NotificationCategory, JsonRoundTripKeepsActionsInOrder) {
  const NotificationCategory category = sampleCategory();
  EXPECT_EQ(NotificationCategory::fromJson(throughText(category.toJson())), category);
}

TEST(NotificationCategory, JsonFormOfActions) {
  const boost::json::object json = sampleCategory().toJson();
  EXPECT_EQ(json.at("options"), 0);
  const boost::json::array& actions = json.at("actions").as_array();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].at("options"), 1);
  EXPECT_EQ(actions[0].at("icon").at("systemImageName"), "arrow");
  EXPECT_EQ(actions[0].at("textInputButtonTitle"), "Send");
  // authenticationRequired is 1, as the first action shows, and destructive adds 2: 1 | 2 = 3.
  EXPECT_EQ(actions[1].at("options"), 3);
  EXPECT_TRUE(actions[1].at("icon").is_null());
  // A plain action omits this key altogether, whereas its missing icon is written as null.
  EXPECT_FALSE(actions[1].as_object().contains("textInputPlaceholder"));
}

// 4294967296 is 2^32, one more than 32 unsigned bits can hold. 4.0 is refused although it is
// whole, because the parser reads it as a double.
constexpr ReadCase kActionReadCases[] = {
    {"PlainAction", R"({"identifier":"a","title":"A","options":4,"icon":null})", true},
    {"OneTextInputKeyMakesTextInput", R"({"identifier":"a","textInputPlaceholder":"p"})", true},
    {"NegativeOptions", R"({"identifier":"a","options":-1})", false},
    {"OptionsBeyond32Bits", R"({"identifier":"a","options":4294967296})", false},
    {"OptionsDouble", R"({"identifier":"a","options":4.0})", false},
    {"IconText", R"({"identifier":"a","icon":"arrow"})", false},
    {"IconNameNumber", R"({"identifier":"a","icon":{"systemImageName":1}})", false},
};

class NotificationActionReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NotificationActionReading, RefusesMistypedKeys) {
  EXPECT_EQ(NotificationAction::fromJson(boost::json::parse(GetParam().json)).has_value(),
            GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationActionReading, ::testing::ValuesIn(kActionReadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(NotificationCategory, HashedByIdentifierSoDistinctCategoriesAreDistinctMembers) {
  NotificationCategory other = sampleCategory();
  other.identifier = "norvo.note";
  // Three entries leave two members: the repeated sample equals the first, while other differs
  // from it only in its identifier.
  const std::unordered_set<NotificationCategory> set{sampleCategory(), other, sampleCategory()};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace norvo::platform
