// The sealed road as the server and the main application walk it: register a device, seal
// with its key, open, act and route on the payload, remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bytes.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');
constexpr std::int64_t kDay = 86400;

std::string seconds(std::int64_t value) { return std::to_string(value); }

PushMessage messageWith(void (*change)(PushMessage&)) {
  PushMessage message = sampleMessage();
  if (change != nullptr) change(message);
  return message;
}

boost::json::object parsedObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  return ec || !value.is_object() ? boost::json::object{} : value.get_object();
}

// One device, "mac-1" at `kOrigin`, holds `kKey` under "k1".
class CliSealedRoadTest : public CliTest {
 protected:
  void SetUp() override { keyFile = registerDevice("mac-1", kOrigin, "k1", kKey); }
  std::string keyFile;
};

TEST_F(CliSealedRoadTest, SealOpenActRouteThenRemove) {
  const std::string payload = seal(sampleMessage(), "k1", keyFile);

  const RunResult opened = cli({"open", "--now", std::string(kFreshNow)}, payload);
  ASSERT_EQ(opened.status, 0) << opened.err;
  const boost::json::value result = opened.json();
  const boost::json::value& content = result.at("content");
  EXPECT_EQ(text(content.at("title")), "Dana in #launch");
  EXPECT_EQ(text(content.at("body")), "Ship it?");
  EXPECT_EQ(text(content.at("subtitle")), "");
  EXPECT_EQ(text(content.at("categoryIdentifier")), "norvo.message");
  EXPECT_EQ(content.at("userInfo"), parsedObject(payload));
  EXPECT_TRUE(result.at("error").is_null());
  EXPECT_FALSE(result.as_object().contains("candidates"));

  const RunResult action = cli({"action", "--identifier", "norvo.reply", "--words", "  On it\n",
                                "--now", std::string(kFreshNow)},
                               payload);
  ASSERT_EQ(action.status, 0) << action.err;
  EXPECT_EQ(action.json(), (boost::json::object{{"action", "norvo.reply"},
                                                {"origin", kOrigin},
                                                {"conversationID", "c-42"},
                                                {"words", "On it"}}));

  const RunResult route = cli({"route", "--now", std::string(kFreshNow)}, payload);
  ASSERT_EQ(route.status, 0) << route.err;
  EXPECT_EQ(route.json(), (boost::json::object{{"origin", kOrigin}, {"conversationID", "c-42"}}));

  ASSERT_EQ(cli({"device", "remove", std::string(kOrigin)}).status, 0);
  const RunResult afterRemoval = cli({"open", "--now", std::string(kFreshNow)}, payload);
  EXPECT_EQ(afterRemoval.status, 1);
  EXPECT_EQ(text(afterRemoval.json().at("error")), "noKey");
  EXPECT_EQ(cli({"route", "--now", std::string(kFreshNow)}, payload).status, 1);
}

TEST_F(CliSealedRoadTest, PayloadCarriesANeutralAlertAndAFreshNonceEachSeal) {
  const boost::json::object first = parsedObject(seal(sampleMessage(), "k1", keyFile));
  const boost::json::object second = parsedObject(seal(sampleMessage(), "k1", keyFile));

  EXPECT_EQ(first.at("aps"),
            (boost::json::object{
                {"alert", boost::json::object{{"title", "Norvo"}, {"body", "New activity"}}},
                {"mutable-content", 1}}));
  const boost::json::value& jam = first.at("jam");
  EXPECT_EQ(jam.at("v"), 1);
  EXPECT_EQ(text(jam.at("k")), "k1");
  const auto nonce = platform::base64Decode(text(jam.at("n")));
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 12u);
  const auto ciphertext = platform::base64Decode(text(jam.at("c")));
  ASSERT_TRUE(ciphertext.has_value());
  EXPECT_EQ(ciphertext->size(), sampleMessage().toJson().size() + 16);
  EXPECT_NE(jam.at("n"), second.at("jam").at("n"));
}

TEST_F(CliSealedRoadTest, GivenNonceIsUsedAndOpens) {
  const std::string nonce = platform::base64Encode(platform::Bytes(12, 7));
  const RunResult sealed =
      cli({"seal", "--key-id", "k1", "--key-file", keyFile, "--nonce-base64", nonce},
          sampleMessage().toJson());
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(text(sealed.json().at("jam").at("n")), nonce);
  EXPECT_EQ(cli({"open", "--now", std::string(kFreshNow)}, sealed.out).status, 0);
}

struct NumberCase {
  std::string_view name;
  std::string_view score;    // "relevance-score" as the sender wrote it; empty: none
  std::string_view written;  // "relevanceScore" as open writes it
};

const NumberCase kNumberCases[] = {
    {"NoScoreIsZero", "", "0"},      {"Zero", "0", "0"},
    {"WholeAsFraction", "1.0", "1"}, {"Half", "0.5", "0.5"},
    {"Quarter", "2.5e-1", "0.25"},   {"ManyDigits", "0.1234567", "0.1234567"},
};

class CliNumberTest : public CliSealedRoadTest, public ::testing::WithParamInterface<NumberCase> {};

// Numbers are written in their plain form, as a person or another JSON reader expects them,
// not in the exponent form of the JSON library's serializer ("0E0", "5E-1").
TEST_P(CliNumberTest, NumbersAreWrittenPlainly) {
  std::string payload = seal(sampleMessage(), "k1", keyFile);
  if (!GetParam().score.empty()) {
    const std::string mark = R"("mutable-content":1)";
    payload.insert(payload.find(mark) + mark.size(),
                   ",\"relevance-score\":" + std::string(GetParam().score));
  }
  const RunResult opened = cli({"open", "--now", std::string(kFreshNow)}, payload);
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string expected = "\"relevanceScore\":" + std::string(GetParam().written) + ",";
  EXPECT_NE(opened.out.find(expected), std::string::npos) << opened.out.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Scores, CliNumberTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct OpenCase {
  std::string_view name;
  void (*change)(PushMessage&);  // what the server put in the message
  std::string_view keyID;        // sealed under this key identifier
  bool withOtherKey;             // sealed with a key no device holds under "k1"
  bool sealed;                   // false: a payload with a clear alert only
  std::int64_t now;
  std::optional<std::string_view> error;
  std::vector<std::string_view> candidateResults;
};

const OpenCase kOpenCases[] = {
    {"Fresh", nullptr, "k1", false, true, kSentAt + 100, std::nullopt, {"opened"}},
    {"ExactlySevenDaysOld",
     nullptr,
     "k1",
     false,
     true,
     kSentAt + 7 * kDay,
     std::nullopt,
     {"opened"}},
    {"EightDaysOld", nullptr, "k1", false, true, kSentAt + 8 * kDay, "stale", {"stale"}},
    {"WithoutSendingTime",
     [](PushMessage& m) { m.at.reset(); },
     "k1",
     false,
     true,
     kSentAt + 400 * kDay,
     std::nullopt,
     {"opened"}},
    {"FromAnotherOrigin",
     [](PushMessage& m) { m.origin = "https://other.example.com"; },
     "k1",
     false,
     true,
     kSentAt,
     "originMismatch",
     {"originMismatch"}},
    {"SameOriginWrittenOtherwise",
     [](PushMessage& m) { m.origin = "HTTPS://Chat.Example.com:443"; },
     "k1",
     false,
     true,
     kSentAt,
     std::nullopt,
     {"opened"}},
    {"UnknownKeyIdentifier", nullptr, "k9", false, true, kSentAt, "noKey", {}},
    {"WrongKey",
     nullptr,
     "k1",
     true,
     true,
     kSentAt,
     "authenticationFailed",
     {"authenticationFailed"}},
    {"NotSealed", nullptr, "k1", false, false, kSentAt, "notSealed", {}},
};

class CliOpenOutcomeTest : public CliSealedRoadTest,
                           public ::testing::WithParamInterface<OpenCase> {};

TEST_P(CliOpenOutcomeTest, OpenShowsTheContentAndExplainsEachCandidate) {
  const OpenCase& param = GetParam();
  const PushMessage message = messageWith(param.change);
  const std::string sealingKey = param.withOtherKey ? cli.keyFile("other.key", kOtherKey) : keyFile;
  const std::string payload =
      param.sealed ? seal(message, param.keyID, sealingKey)
                   : R"({"aps":{"alert":{"title":"Clear title","body":"Clear body"}}})";

  const RunResult opened = cli({"open", "--explain", "--now", seconds(param.now)}, payload);
  EXPECT_EQ(opened.status, param.error ? 1 : 0) << opened.err;
  const boost::json::value result = opened.json();
  ASSERT_TRUE(result.is_object()) << opened.out;

  const boost::json::value& content = result.at("content");
  if (param.error) {
    EXPECT_EQ(text(result.at("error")), *param.error);
    // The placeholder, never the payload's clear alert text.
    EXPECT_EQ(text(content.at("title")), "Norvo");
    EXPECT_EQ(text(content.at("body")), "New activity");
    EXPECT_EQ(text(content.at("categoryIdentifier")), "");
  } else {
    EXPECT_TRUE(result.at("error").is_null());
    EXPECT_EQ(text(content.at("title")), message.title);
    EXPECT_EQ(text(content.at("body")), message.body);
  }

  const boost::json::array& candidates = result.at("candidates").as_array();
  ASSERT_EQ(candidates.size(), param.candidateResults.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(candidates[i],
              (boost::json::object{
                  {"id", "mac-1"}, {"origin", kOrigin}, {"result", param.candidateResults[i]}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CliOpenOutcomeTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CliSealedRoadTest, ExplainListsEveryCandidateInKeychainOrderWithoutSecrets) {
  // A second device under the same key identifier, saved after the first: tried second.
  registerDevice("mac-2", "https://other.example.com", "k1", kOtherKey);
  const std::string otherKeyFile = (cli.dir() / "mac-2.key").string();

  const RunResult opened = cli({"open", "--explain", "--now", std::string(kFreshNow)},
                               seal(sampleMessage(), "k1", otherKeyFile));
  EXPECT_EQ(opened.status, 1);
  const boost::json::value result = opened.json();
  // The first key fails to authenticate; the second opens, but names another origin.
  EXPECT_EQ(text(result.at("error")), "originMismatch");
  EXPECT_EQ(result.at("candidates"),
            (boost::json::array{
                boost::json::object{
                    {"id", "mac-1"}, {"origin", kOrigin}, {"result", "authenticationFailed"}},
                boost::json::object{{"id", "mac-2"},
                                    {"origin", "https://other.example.com"},
                                    {"result", "originMismatch"}}}));

  const std::string explained = boost::json::serialize(result.at("candidates"));
  const std::vector<std::string> secrets{"Dana in #launch", "Ship it?",
                                         platform::base64Encode(platform::bytesOf(kKey)),
                                         platform::base64Encode(platform::bytesOf(kOtherKey))};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(explained.find(secret), std::string::npos) << secret;
    EXPECT_EQ(opened.err.find(secret), std::string::npos) << secret;
  }
}

struct ActionCase {
  std::string_view name;
  void (*change)(PushMessage&);
  std::vector<std::string> args;
  std::optional<boost::json::object> request;  // none: exit 1, no request
  std::string_view refusal = {};               // then: the check that refused, in words
};

const ActionCase kActionCases[] = {
    {"ReplyWordsAreTrimmed",
     nullptr,
     {"--identifier", "norvo.reply", "--words", " \t On it \n"},
     boost::json::object{{"action", "norvo.reply"},
                         {"origin", kOrigin},
                         {"conversationID", "c-42"},
                         {"words", "On it"}}},
    {"ReplyWithoutWords",
     nullptr,
     {"--identifier", "norvo.reply"},
     std::nullopt,
     "norvo.reply takes words here and none were given"},
    {"ReplyWithOnlySpaces",
     nullptr,
     {"--identifier", "norvo.reply", "--words", "  \n "},
     std::nullopt,
     "norvo.reply takes words here and none were given"},
    // "--words=" is the empty value; the option after it stays an option.
    {"EmptyWordsLeaveTheNextOptionAlone",
     nullptr,
     {"--identifier", "norvo.reply", "--words=", "--written-in-app"},
     boost::json::object{{"action", "norvo.reply"},
                         {"origin", kOrigin},
                         {"conversationID", "c-42"},
                         {"words", nullptr}}},
    {"EmptyWordsForAReply",
     nullptr,
     {"--identifier", "norvo.reply", "--words="},
     std::nullopt,
     "norvo.reply takes words here and none were given"},
    {"ReplyWrittenInAppTakesNoWords",
     nullptr,
     {"--identifier", "norvo.reply", "--words", "dropped", "--written-in-app"},
     boost::json::object{{"action", "norvo.reply"},
                         {"origin", kOrigin},
                         {"conversationID", "c-42"},
                         {"words", nullptr}}},
    {"ArchiveDropsWords",
     nullptr,
     {"--identifier", "norvo.archive", "--words", "dropped"},
     boost::json::object{{"action", "norvo.archive"},
                         {"origin", kOrigin},
                         {"conversationID", "c-42"},
                         {"words", nullptr}}},
    {"NoteOnAComment",
     [](PushMessage& m) { m.kind = "comment"; },
     {"--identifier", "norvo.note", "--words", "Looks good"},
     boost::json::object{{"action", "norvo.note"},
                         {"origin", kOrigin},
                         {"conversationID", "c-42"},
                         {"words", "Looks good"}}},
    {"AssignToMeNotOfferedOnAssigned",
     [](PushMessage& m) { m.kind = "assigned"; },
     {"--identifier", "norvo.assign-to-me"},
     std::nullopt,
     "the message's category does not offer norvo.assign-to-me"},
    {"IdentifierInOtherCase",
     nullptr,
     {"--identifier", "norvo.Archive"},
     std::nullopt,
     "\"norvo.Archive\" is no action"},
    {"MessageWithoutConversation",
     [](PushMessage& m) { m.conversation.reset(); },
     {"--identifier", "norvo.archive"},
     std::nullopt,
     "the message names no conversation"},
    {"MessageWithoutKind",
     [](PushMessage& m) { m.kind.reset(); },
     {"--identifier", "norvo.archive"},
     std::nullopt,
     "the message's kind has no category"},
    {"StaleByNow",
     nullptr,
     {"--identifier", "norvo.archive", "--now", std::to_string(kSentAt + 8 * kDay)},
     std::nullopt,
     "the notification does not open (stale)"},
};

class CliActionTest : public CliSealedRoadTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(CliActionTest, ActionGivesTheRequestOrNone) {
  const ActionCase& param = GetParam();
  const std::string payload = seal(messageWith(param.change), "k1", keyFile);
  std::vector<std::string> args{"action"};
  args.insert(args.end(), param.args.begin(), param.args.end());
  if (std::find(args.begin(), args.end(), "--now") == args.end())
    args.insert(args.end(), {"--now", std::string(kFreshNow)});

  const RunResult action = cli(args, payload);
  if (param.request) {
    EXPECT_EQ(action.status, 0) << action.err;
    EXPECT_EQ(action.json(), *param.request);
  } else {
    EXPECT_EQ(action.status, 1);
    EXPECT_EQ(action.out, "");
    EXPECT_NE(action.err.find("no action request: " + std::string(param.refusal)),
              std::string::npos)
        << action.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, CliActionTest, ::testing::ValuesIn(kActionCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct RouteCase {
  std::string_view name;
  void (*change)(PushMessage&);
  std::int64_t now;
  bool routes;
  std::string_view refusal = {};  // when there is no route: the check that refused, in words
};

const RouteCase kRouteCases[] = {
    {"ConversationWithoutKind", [](PushMessage& m) { m.kind.reset(); }, kSentAt, true},
    {"KindOutsideTheCategories", [](PushMessage& m) { m.kind = "poll"; }, kSentAt, true},
    {"NoConversation", [](PushMessage& m) { m.conversation.reset(); }, kSentAt, false,
     "the message names no conversation"},
    {"StaleByNow", nullptr, kSentAt + 8 * kDay, false, "the notification does not open (stale)"},
    {"FromAnotherOrigin", [](PushMessage& m) { m.origin = "https://other.example.com"; }, kSentAt,
     false, "the notification does not open (originMismatch)"},
};

class CliRouteTest : public CliSealedRoadTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(CliRouteTest, RouteGivesTheConversationOrNone) {
  const RouteCase& param = GetParam();
  const PushMessage message = messageWith(param.change);
  const RunResult route = cli({"route", "--now", seconds(param.now)}, seal(message, "k1", keyFile));
  if (param.routes) {
    EXPECT_EQ(route.status, 0) << route.err;
    EXPECT_EQ(route.json(), (boost::json::object{{"origin", message.origin},
                                                 {"conversationID", *message.conversation}}));
  } else {
    EXPECT_EQ(route.status, 1);
    EXPECT_EQ(route.out, "");
    EXPECT_NE(route.err.find("no route: " + std::string(param.refusal)), std::string::npos)
        << route.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, CliRouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace norvo::cli::testing
