/*
 * Checks how a push message is read from JSON and written back, and how the errors of opening one
 * map to names and hashes. A table pairs JSON texts with the message they give, or with nothing
 * where reading must fail as a whole. Separate tests push nesting to its limits and send messages
 * through writing and reading to show that nothing is lost or altered. Everything works on values
 * in memory, so the tests need no fixture state and no order.
 */
#include "norvo/push/message.hpp"

#include <gtest/gtest.h>

#include "norvo/push/open_error.hpp"

namespace norvo {
namespace {

struct ReadCase {
  std::string_view name;
  std::string_view json;
  std::optional<PushMessage> expected;  // none: the reading fails
};

// The values go by position: title, body, conversation, kind, origin, at. Many cases expect this
// same message, which shows that what they add to the JSON leaves no trace.
const PushMessage kMinimal{"T", "B", std::nullopt, std::nullopt, "https://o", std::nullopt};

// Null counts as absent for an optional key but fails for a required one. The time must be written
// as an integer that fits 64 signed bits: 9223372036854775807 is read and one more fails instead
// of being clamped. Even 1.0 and 1e3 fail, although their values are whole.
const ReadCase kReadCases[] = {
    {"OnlyRequiredKeys", R"({"title":"T","body":"B","origin":"https://o"})", kMinimal},
    {"NullsReadAsAbsent",
     R"({"title":"T","body":"B","conversation":null,"kind":null,"origin":"https://o","at":null})",
     kMinimal},
    {"AllFields",
     R"({"title":"T","body":"B","conversation":"c","kind":"k","origin":"https://o","at":-5})",
     PushMessage{"T", "B", "c", "k", "https://o", -5}},
    {"ExtraKeysIgnored", R"({"title":"T","body":"B","origin":"https://o","x":[1,{"y":2}]})",
     kMinimal},
    {"EmptyTextsReadAsTheyAre", R"({"title":"","body":"","origin":""})",
     PushMessage{"", "", std::nullopt, std::nullopt, "", std::nullopt}},
    {"AtMaximum", R"({"title":"T","body":"B","origin":"https://o","at":9223372036854775807})",
     PushMessage{"T", "B", std::nullopt, std::nullopt, "https://o", INT64_MAX}},
    {"AtMinimum", R"({"title":"T","body":"B","origin":"https://o","at":-9223372036854775808})",
     PushMessage{"T", "B", std::nullopt, std::nullopt, "https://o", INT64_MIN}},
    {"AtAboveRange", R"({"title":"T","body":"B","origin":"https://o","at":9223372036854775808})",
     std::nullopt},
    {"AtBelowRange", R"({"title":"T","body":"B","origin":"https://o","at":-9223372036854775809})",
     std::nullopt},
    {"AtFloat", R"({"title":"T","body":"B","origin":"https://o","at":1.5})", std::nullopt},
    {"AtWholeFloat", R"({"title":"T","body":"B","origin":"https://o","at":1.0})", std::nullopt},
    {"AtExponent", R"({"title":"T","body":"B","origin":"https://o","at":1e3})", std::nullopt},
    {"AtString", R"({"title":"T","body":"B","origin":"https://o","at":"1700000000"})",
     std::nullopt},
    {"AtBoolean", R"({"title":"T","body":"B","origin":"https://o","at":true})", std::nullopt},
    {"AtObject", R"({"title":"T","body":"B","origin":"https://o","at":{}})", std::nullopt},
    {"MissingOrigin", R"({"title":"T","body":"B"})", std::nullopt},
    {"NullOrigin", R"({"title":"T","body":"B","origin":null})", std::nullopt},
    {"MissingTitle", R"({"body":"B","origin":"https://o"})", std::nullopt},
    {"TitleInOtherCase", R"({"Title":"T","body":"B","origin":"https://o"})", std::nullopt},
    {"BodyNumber", R"({"title":"T","body":1,"origin":"https://o"})", std::nullopt},
    {"ConversationNumber", R"({"title":"T","body":"B","conversation":7,"origin":"https://o"})",
     std::nullopt},
    {"KindArray", R"({"title":"T","body":"B","kind":[],"origin":"https://o"})", std::nullopt},
    {"Array", R"([{"title":"T","body":"B","origin":"https://o"}])", std::nullopt},
    {"String", R"("title")", std::nullopt},
    {"Null", "null", std::nullopt},
    {"Empty", "", std::nullopt},
    {"TrailingComma", R"({"title":"T","body":"B","origin":"https://o",})", std::nullopt},
    {"Comment", R"({"title":"T","body":"B","origin":"https://o"} // x)", std::nullopt},
    {"Truncated", R"({"title":"T","body":"B","origin":"https://)", std::nullopt},
    {"InvalidUtf8", "{\"title\":\"\xff\",\"body\":\"B\",\"origin\":\"https://o\"}", std::nullopt},
    {"LoneSurrogateEscape", R"({"title":"\ud800","body":"B","origin":"https://o"})", std::nullopt},
};

// The plain tests below share this name but not this fixture; the parameterized cases run as their
// own suite, with the "Cases" prefix.
class MessageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MessageRead, ReadsOrFails) {
  EXPECT_EQ(PushMessage::fromJson(GetParam().json), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A message of the three required keys and an unknown member nested `depth` levels deep.
std::string withNestedMember(std::size_t depth, char open = '[', char close = ']') {
  // The brackets are appended as two runs, so a depth of 2 gives "x":[[]] and the innermost array
  // is empty. The message object itself adds one more level.
  std::string json = R"({"title":"T","body":"B","origin":"https://o","x":)";
  json.append(depth, open);
  json.append(depth, close);
  return json + "}";
}

TEST(MessageRead, IgnoresUnknownMembersHoweverDeepAMessageCanNest) {
  // 32 levels was the parser's default limit; a 4 KiB payload can nest about 2,000 deep.
  for (std::size_t depth : {31u, 32u, 100u, 1000u, 2046u})
    EXPECT_EQ(PushMessage::fromJson(withNestedMember(depth)), kMinimal) << depth;
  // Objects nest through a key, so they are built separately: 500 openings, a 0 as the innermost
  // value, 500 closings, and a last brace for the message itself.
  std::string objects = R"({"title":"T","body":"B","origin":"https://o","x":)";
  for (int i = 0; i < 500; ++i) objects += R"({"y":)";
  objects += "0";
  objects.append(500, '}');
  objects += "}";
  EXPECT_EQ(PushMessage::fromJson(objects), kMinimal);
}

TEST(MessageRead, RefusesNestingWithoutEnd) {
  // Well-formed JSON, so depth is the only reason to refuse it. The next text never closes its
  // brackets; it must also end in a plain failure rather than exhaust the stack.
  EXPECT_EQ(PushMessage::fromJson(withNestedMember(100000)), std::nullopt);
  EXPECT_EQ(PushMessage::fromJson(std::string(1'000'000, '[')), std::nullopt);
}

TEST(MessageWrite, LeavesAbsentFieldsOutAndReadsBackEqual) {
  const PushMessage message{"T", "B", "c", std::nullopt, "https://o", std::nullopt};
  const auto object = message.toJsonObject();
  // Reading takes null as absent, so the round trip below would pass even if nulls were written.
  // Only these two checks show that the keys are left out.
  EXPECT_FALSE(object.contains("kind"));
  EXPECT_FALSE(object.contains("at"));
  EXPECT_EQ(object.at("conversation").as_string(), "c");
  EXPECT_EQ(PushMessage::fromJson(message.toJson()), message);
}

TEST(MessageWrite, TextInAnyScriptRoundTripsByteForByte) {
  // The body holds an accented e both as two code points and as one; Unicode normalization would
  // make them equal. The line break, tab, quotes and backslash need escaping in JSON, and the
  // title has emoji joined by zero-width joiners.
  const PushMessage message{"Ünïcödé 日本語 עברית 🚀👩‍👩‍👧",
                            "e\u0301 vs \u00e9\n\t\"q\"\\",
                            "💬",
                            "mention",
                            "https://例え.jp",
                            0};
  const auto read = PushMessage::fromJson(message.toJson());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->title, message.title);
  EXPECT_EQ(read->body, message.body);
  EXPECT_EQ(*read, message);
}

TEST(MessageEquality, AbsentAtDiffersFromZero) {
  PushMessage a = kMinimal, b = kMinimal;
  // Zero is a real time, so it must not be taken for a missing one.
  b.at = 0;
  EXPECT_NE(a, b);
  b.at = std::nullopt;
  EXPECT_EQ(a, b);
}

TEST(OpenError, NamesAreTheCaseNamesAndHashIsThePosition) {
  // The order matters: each row's index is the position its hash is compared with, from 0 for
  // notSealed to 6 for stale. An error inserted elsewhere in the enum shifts the rows after it.
  const std::pair<PushOpenError, std::string_view> cases[] = {
      {PushOpenError::notSealed, "notSealed"},
      {PushOpenError::unsupportedVersion, "unsupportedVersion"},
      {PushOpenError::noKey, "noKey"},
      {PushOpenError::malformed, "malformed"},
      {PushOpenError::authenticationFailed, "authenticationFailed"},
      {PushOpenError::originMismatch, "originMismatch"},
      {PushOpenError::stale, "stale"},
  };
  std::size_t position = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(name(error), text);
    EXPECT_EQ(pushOpenErrorFromName(text), error);
    EXPECT_EQ(std::hash<PushOpenError>{}(error), std::hash<std::size_t>{}(position++));
  }
  // Names are matched with their exact letter case.
  EXPECT_EQ(pushOpenErrorFromName("Stale"), std::nullopt);
}

}  // namespace
}  // namespace norvo
