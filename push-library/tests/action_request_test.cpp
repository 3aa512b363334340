#include "norvo/push/action_request.hpp"

#include <gtest/gtest.h>

#include <map>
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

// The message claims this origin and conversation "c-42"; the device is registered under the
// same origin written differently, so a request's origin can only come from the message.
constexpr std::string_view kMessageOrigin = "https://chat.example.com";
constexpr double kSentAt = 1'700'000'000;
constexpr double kFresh = kSentAt + 100;
constexpr double kStale = kSentAt + 8 * 86'400.0;

const OrderedKeyStore& store() {
  static const OrderedKeyStore keys({deviceWithKey("mac", 0x11, "HTTPS://Chat.Example.com:443")});
  return keys;
}

enum class Opening { opens, noEnvelope, wrongKey, otherOrigin };

// A payload for a message of `kind` about `conversation`, with clear decoys beside the
// envelope that must never end up in a request.
boost::json::object payload(std::optional<std::string> kind,
                            std::optional<std::string> conversation, Opening opening) {
  PushMessage message = sampleMessage();
  message.kind = std::move(kind);
  message.conversation = std::move(conversation);
  if (opening == Opening::otherOrigin) message.origin = "https://other.example.com";
  boost::json::object userInfo =
      sealedUserInfo(message, /*keyFill=*/opening == Opening::wrongKey ? 0x22 : 0x11);
  if (opening == Opening::noEnvelope) userInfo.erase("jam");
  userInfo["origin"] = "https://evil.example";
  userInfo["conversation"] = "c-evil";
  return userInfo;
}

PushActionRequest expectedRequest(PushAction action, std::optional<std::string> words) {
  return PushActionRequest{action, std::string(kMessageOrigin), "c-42", std::move(words)};
}

// --- the rules of making a request ---

struct RequestCase {
  std::string_view name;
  std::string_view identifier;
  std::optional<std::string> kind;
  std::optional<std::string_view> words;
  bool writtenInApp = false;
  std::optional<PushAction> action;  // none: no request
  std::optional<std::string> expectedWords = std::nullopt;
  Opening opening = Opening::opens;
  double now = kFresh;
  std::optional<std::string> conversation = "c-42";
};

const std::vector<RequestCase> kRequestCases = {
    // Made.
    {"ReplyOnMessage", "norvo.reply", "message", "On it", false, PushAction::reply, "On it"},
    {"ReplyOnNewConversation", "norvo.reply", "new_conversation", "Hi", false, PushAction::reply,
     "Hi"},
    {"ReplyOnAssigned", "norvo.reply", "assigned", "Mine", false, PushAction::reply, "Mine"},
    {"NoteOnComment", "norvo.note", "comment", "Looks good", false, PushAction::note, "Looks good"},
    {"NoteOnMention", "norvo.note", "mention", "Seen", false, PushAction::note, "Seen"},
    {"ArchiveOnAssigned", "norvo.archive", "assigned", std::nullopt, false, PushAction::archive},
    {"AssignToMeOnNote", "norvo.assign-to-me", "mention", std::nullopt, false,
     PushAction::assignToMe},
    {"ArchiveDropsWords", "norvo.archive", "message", "typed anyway", false, PushAction::archive},
    {"AssignToMeDropsWords", "norvo.assign-to-me", "message", "typed anyway", false,
     PushAction::assignToMe},
    {"ReplyInAppWithoutWords", "norvo.reply", "message", std::nullopt, true, PushAction::reply},
    {"ReplyInAppDropsWords", "norvo.reply", "message", "typed anyway", true, PushAction::reply},
    {"NoteInAppOnlySpaces", "norvo.note", "comment", "  \n", true, PushAction::note},
    // No request.
    {"IdentifierInOtherCase", "norvo.Reply", "message", "On it", false, std::nullopt},
    {"CategoryIdentifier", "norvo.message", "message", "On it", false, std::nullopt},
    {"NoEnvelope", "norvo.reply", "message", "On it", false, std::nullopt, std::nullopt,
     Opening::noEnvelope},
    {"WrongKey", "norvo.reply", "message", "On it", false, std::nullopt, std::nullopt,
     Opening::wrongKey},
    {"OtherOrigin", "norvo.archive", "message", std::nullopt, false, std::nullopt, std::nullopt,
     Opening::otherOrigin},
    {"StaleByNow", "norvo.archive", "message", std::nullopt, false, std::nullopt, std::nullopt,
     Opening::opens, kStale},
    {"NoConversation", "norvo.archive", "message", std::nullopt, false, std::nullopt, std::nullopt,
     Opening::opens, kFresh, std::nullopt},
    {"NoKindReply", "norvo.reply", std::nullopt, "On it", false, std::nullopt},
    {"NoKindNote", "norvo.note", std::nullopt, "On it", false, std::nullopt},
    {"NoKindArchive", "norvo.archive", std::nullopt, std::nullopt, false, std::nullopt},
    {"NoKindAssignToMe", "norvo.assign-to-me", std::nullopt, std::nullopt, false, std::nullopt},
    {"UnmappedKindArchive", "norvo.archive", "note", std::nullopt, false, std::nullopt},
    {"AssignToMeOnAssigned", "norvo.assign-to-me", "assigned", std::nullopt, false, std::nullopt},
    {"NoteOnAssigned", "norvo.note", "assigned", "On it", false, std::nullopt},
    {"NoteOnMessage", "norvo.note", "message", "On it", false, std::nullopt},
    {"ReplyOnComment", "norvo.reply", "comment", "On it", false, std::nullopt},
    {"ReplyOnMention", "norvo.reply", "mention", "On it", false, std::nullopt},
    {"ReplyWithoutWords", "norvo.reply", "message", std::nullopt, false, std::nullopt},
    {"ReplyWithEmptyWords", "norvo.reply", "message", "", false, std::nullopt},
    {"NoteWithOnlyWhitespace", "norvo.note", "comment", " \t\r\n\u3000", false, std::nullopt},
    {"ArchiveWithInvalidUtf8", "norvo.archive", "message", "ok\xff", false, std::nullopt},
};

// The check that refuses each case above that makes no request.
using Reason = PushActionRefusal::Reason;
const std::map<std::string_view, PushActionRefusal> kRefusals = {
    {"IdentifierInOtherCase", {Reason::unknownAction}},
    {"CategoryIdentifier", {Reason::unknownAction}},
    {"NoEnvelope", {Reason::notOpened, PushOpenError::notSealed}},
    {"WrongKey", {Reason::notOpened, PushOpenError::authenticationFailed}},
    {"OtherOrigin", {Reason::notOpened, PushOpenError::originMismatch}},
    {"StaleByNow", {Reason::notOpened, PushOpenError::stale}},
    {"NoConversation", {Reason::noConversation}},
    {"NoKindReply", {Reason::noCategory}},
    {"NoKindNote", {Reason::noCategory}},
    {"NoKindArchive", {Reason::noCategory}},
    {"NoKindAssignToMe", {Reason::noCategory}},
    {"UnmappedKindArchive", {Reason::noCategory}},
    {"AssignToMeOnAssigned", {Reason::actionNotOffered}},
    {"NoteOnAssigned", {Reason::actionNotOffered}},
    {"NoteOnMessage", {Reason::actionNotOffered}},
    {"ReplyOnComment", {Reason::actionNotOffered}},
    {"ReplyOnMention", {Reason::actionNotOffered}},
    {"ReplyWithoutWords", {Reason::wordsMissing}},
    {"ReplyWithEmptyWords", {Reason::wordsMissing}},
    {"NoteWithOnlyWhitespace", {Reason::wordsMissing}},
    {"ArchiveWithInvalidUtf8", {Reason::wordsNotText}},
};

class ActionRequestMaking : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ActionRequestMaking, FollowsTheMessageAndItsCategory) {
  const RequestCase& c = GetParam();
  const auto request =
      PushActionRequest::make(c.identifier, payload(c.kind, c.conversation, c.opening), c.words,
                              store(), at(c.now), c.writtenInApp);
  if (c.action) {
    EXPECT_EQ(request, expectedRequest(*c.action, c.expectedWords));
  } else {
    EXPECT_EQ(request, std::nullopt);
  }
}

TEST_P(ActionRequestMaking, WithReasonGivesTheSameRequestOrTheCheckThatRefused) {
  const RequestCase& c = GetParam();
  const auto request =
      PushActionRequest::makeWithReason(c.identifier, payload(c.kind, c.conversation, c.opening),
                                        c.words, store(), at(c.now), c.writtenInApp);
  if (c.action) {
    EXPECT_EQ(request, expectedRequest(*c.action, c.expectedWords));
    return;
  }
  const auto refusal = kRefusals.find(c.name);
  ASSERT_NE(refusal, kRefusals.end()) << "no refusal listed for " << c.name;
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(name(request.error().reason), name(refusal->second.reason));
  EXPECT_EQ(request.error().openError, refusal->second.openError);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionRequestMaking, ::testing::ValuesIn(kRequestCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ActionRequestMaking, UnknownIdentifierOpensNothing) {
  const OrderedKeyStore counting({deviceWithKey("mac", 0x11, std::string(kMessageOrigin))});
  const auto userInfo = payload("message", "c-42", Opening::opens);
  for (std::string_view identifier : {"reply", "norvo.REPLY", " norvo.reply", "norvo.reply ", ""})
    EXPECT_EQ(PushActionRequest::make(identifier, userInfo, "On it", counting, at(kFresh), false),
              std::nullopt)
        << identifier;
  EXPECT_EQ(counting.timesAsked(), 0);
  EXPECT_TRUE(
      PushActionRequest::make("norvo.reply", userInfo, "On it", counting, at(kFresh), false));
  EXPECT_EQ(counting.timesAsked(), 1);
}

// --- trimming of the typed words ---

struct TrimCase {
  std::string_view name;
  std::string_view words;
  std::optional<std::string> trimmed;  // none: no request
};

const std::vector<TrimCase> kTrimCases = {
    {"LeadingSpacesTrailingNewline", "   On it\n", "On it"},
    {"TabsAndControlBreaks", "\t\v\f\rOn it\r\n", "On it"},
    {"NoBreakSpace", "\u00A0On it\u00A0", "On it"},
    {"IdeographicSpace", "\u3000了解\u3000", "了解"},
    {"NextLine", "\u0085On it\u0085", "On it"},
    {"LineAndParagraphSeparators", "\u2028On it\u2029", "On it"},
    {"OghamAndEnSpaces", "\u1680\u2000\u200AOn it\u202F\u205F", "On it"},
    {"InnerWhitespaceKept", " On\u00A0it,\n  team ", "On\u00A0it,\n  team"},
    // Letters whose last byte equals a whitespace code point's low byte (0xA0, 0x85).
    {"EndsInAGraveA", "Voilà", "Voilà"},
    {"EndsInAnOgonekA", " są\u00A0", "są"},
    {"EndsInCjk", "日本\n", "日本"},
    {"EndsInEmoji", "Ship it 🚀 ", "Ship it 🚀"},
    {"ZeroWidthSpaceIsNoWhitespace", "\u200BOn it", "\u200BOn it"},
    {"OnlyWhitespace", " \n\u00A0\u2028", std::nullopt},
    {"InvalidByte", "On it\xff", std::nullopt},
    {"TruncatedSequence", "On it\xe3\x80", std::nullopt},
    {"OverlongSpace", "\xc0\xa0On it", std::nullopt},
    {"EncodedSurrogate", "On it\xed\xa0\x80", std::nullopt},
};

class ActionRequestWords : public ::testing::TestWithParam<TrimCase> {};

TEST_P(ActionRequestWords, TrimsWhitespaceAndNewlinesByCodePoint) {
  const auto request =
      PushActionRequest::make("norvo.reply", payload("message", "c-42", Opening::opens),
                              GetParam().words, store(), at(kFresh), /*writtenInApp=*/false);
  if (GetParam().trimmed) {
    EXPECT_EQ(request, expectedRequest(PushAction::reply, GetParam().trimmed));
  } else {
    EXPECT_EQ(request, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionRequestWords, ::testing::ValuesIn(kTrimCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
