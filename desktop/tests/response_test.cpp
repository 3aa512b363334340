// Responses to shown notifications become exactly the library's requests and routes, derived
// from the sealed envelope; the bounded record of shown notifications.

#include "norvo/desktop/response.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "keychain_fixture.hpp"
#include "norvo/desktop/keychain_watch.hpp"
#include "norvo/push/action_request.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/response_json.hpp"
#include "norvo/push/route.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "test_support.hpp"

namespace norvo::desktop {
namespace {

using namespace norvo::testing;

const auto kNow = at(1'700'000'100);

class ResponseTest : public ::testing::Test {
 protected:
  // A shown notification of a message of `kind`, with the clear fields naming another
  // conversation and server: only what is reopened from the envelope may reach an answer.
  ShownNotification shown(std::string kind, ServerCapabilities capabilities) {
    PushMessage message = sampleMessage();
    message.kind = std::move(kind);
    ShownNotification result;
    result.userInfo = sealedUserInfo(message);
    result.userInfo["conversation"] = "c-decoy";
    result.userInfo["origin"] = "https://evil.example";
    platform::NotificationContent content;
    content.categoryIdentifier =
        std::string(rawValue(*PushCategories::fromKind(std::string_view(*message.kind))));
    auto notification = DesktopNotification::fromContent(content, capabilities);
    result.responses = std::move(notification.responses);
    result.inlineReplyAction = notification.inlineReplyAction;
    return result;
  }

  std::shared_ptr<InMemoryPushKeyStore> store =
      InMemoryPushKeyStore::make({deviceWithKey("mac", 0x11, "https://chat.example.com")});
};

TEST_F(ResponseTest, EachButtonOfEachCategoryGivesTheLibrarysAnswer) {
  for (const std::string kind : {"message", "assigned", "comment"}) {
    const ShownNotification s = shown(kind, {true, false, false});
    for (const auto& [key, offered] : s.responses) {
      SCOPED_TRACE(kind + " " + key);
      const auto answer = answerAction(s, key, *store, kNow);
      ASSERT_TRUE(answer.has_value());
      if (offered.kind == OfferedResponse::Kind::action) {
        const auto request =
            PushActionRequest::make(key, s.userInfo, std::nullopt, *store, kNow, false);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*answer, (boost::json::object{{"actionRequest", toJson(*request)}}));
        EXPECT_EQ(request->conversationID, sampleMessage().conversation);
      } else {
        const auto route = PushRoute::make(s.userInfo, *store, kNow);
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(*answer, (boost::json::object{{"route", toJson(*route)}}));
      }
    }
  }
}

TEST_F(ResponseTest, ReplyFieldGivesTheTrimmedWords) {
  const ShownNotification s = shown("comment", {true, false, true});
  const auto answer = answerReply(s, "\t noted \n", *store, kNow);
  ASSERT_TRUE(answer.has_value());
  const auto& request = answer->at("actionRequest").as_object();
  EXPECT_EQ(request.at("action"), "norvo.note");
  EXPECT_EQ(request.at("words"), "noted");
  EXPECT_EQ(request.at("conversationID"), "c-42");
}

struct NoAnswerCase {
  std::string_view name;
  bool reply;
  std::string key;  // the action key, or the reply's words
  ServerCapabilities capabilities;
  double secondsLater;
  NoAnswer expected;
};

// Cases print as their names.
void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

const NoAnswerCase kNoAnswerCases[] = {
    {"KeyNotOffered", false, "norvo.note", {true, false, false}, 0, NoAnswer::unknownAction},
    {"ReplyKeyTakenByTheField",
     false,
     "norvo.reply",
     {true, false, true},
     0,
     NoAnswer::unknownAction},
    {"ReplyWithoutField", true, "words", {true, false, false}, 0, NoAnswer::noReplyOffered},
    {"EmptyWords", true, " \n", {true, false, true}, 0, NoAnswer::noActionRequest},
    {"StaleByNowAction",
     false,
     "norvo.archive",
     {true, false, false},
     8 * 86400.0,
     NoAnswer::noActionRequest},
    {"StaleByNowTap", false, "default", {true, false, false}, 8 * 86400.0, NoAnswer::noRoute},
};

class NoAnswerTest : public ResponseTest, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoAnswerTest, GivesNoLineAndSaysWhy) {
  const NoAnswerCase& c = GetParam();
  const ShownNotification s = shown("message", c.capabilities);
  const auto now = kNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(c.secondsLater));
  const auto answer =
      c.reply ? answerReply(s, c.key, *store, now) : answerAction(s, c.key, *store, now);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoAnswerTest, ::testing::ValuesIn(kNoAnswerCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- A keychain that could not be read ----

// What is wrong with the keychain when the user responds.
enum class Trouble { none, lockedByAnotherWriter, readableByOthers };

struct KeychainTroubleCase {
  std::string_view name;
  Trouble trouble;
  std::optional<NoAnswer> expected;  ///< none: the answer is given
};

const KeychainTroubleCase kKeychainTroubleCases[] = {
    {"Usable", Trouble::none, std::nullopt},
    {"LockedByAnotherWriter", Trouble::lockedByAnotherWriter, NoAnswer::keychainBusy},
    {"ReadableByOthers", Trouble::readableByOthers, NoAnswer::keychainUnusable},
};

class KeychainTroubleTest : public ResponseTest,
                            public ::testing::WithParamInterface<KeychainTroubleCase> {
 protected:
  testing::TemporaryDirectory directory_;
  std::filesystem::path file_ = directory_.path() / "keychain.db";
  KeychainWatch watch_{file_};
  KeychainPushKeyStore keychain_{std::nullopt, file_, watch_.observer(),
                                 std::chrono::milliseconds(50)};
};

TEST_P(KeychainTroubleTest, IsToldApartFromAnEnvelopeThatDoesNotOpen) {
  ASSERT_TRUE(keychain_.save(deviceWithKey("mac", 0x11, "https://chat.example.com")).has_value());
  // Held as a writer in another process would hold it: the lock of the keychain's (private)
  // directory, on a description of its own.
  support::FileDescriptor writer(::open(directory_.path().c_str(), O_RDONLY | O_DIRECTORY));
  if (GetParam().trouble == Trouble::lockedByAnotherWriter) {
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  }
  if (GetParam().trouble == Trouble::readableByOthers) {
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  }
  const ShownNotification s = shown("message", {true, false, true});
  const auto replied = answerReply(s, "On it", keychain_, kNow, &watch_);
  const auto tapped = answerAction(s, "default", keychain_, kNow, &watch_);
  if (!GetParam().expected) {
    EXPECT_TRUE(replied.has_value());
    EXPECT_TRUE(tapped.has_value());
    return;
  }
  ASSERT_FALSE(replied.has_value());
  EXPECT_EQ(replied.error(), *GetParam().expected);
  ASSERT_FALSE(tapped.has_value());
  EXPECT_EQ(tapped.error(), *GetParam().expected);
  // Without the watch nothing tells the two apart.
  EXPECT_EQ(answerReply(s, "On it", keychain_, kNow).error(), NoAnswer::noActionRequest);
}

INSTANTIATE_TEST_SUITE_P(Keychains, KeychainTroubleTest, ::testing::ValuesIn(kKeychainTroubleCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ShownNotificationsTest, KeepsAtMostTheCountDroppingTheOldest) {
  ShownNotifications shown(/*maxCount=*/2, /*maxAge=*/std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  for (std::uint32_t id = 1; id <= 3; ++id)
    shown.add(id, ShownNotification{{}, {}, {}, start + std::chrono::seconds(id)});
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.find(1, start), nullptr);
  EXPECT_NE(shown.find(3, start), nullptr);
}

TEST(ShownNotificationsTest, ForgetsWhatIsClosedOrTooOld) {
  ShownNotifications shown(/*maxCount=*/10, /*maxAge=*/std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  shown.add(1, ShownNotification{{}, {}, {}, start});
  shown.add(2, ShownNotification{{}, {}, {}, start});
  shown.remove(1);
  EXPECT_EQ(shown.find(1, start), nullptr);
  EXPECT_NE(shown.find(2, start + std::chrono::minutes(59)), nullptr);
  EXPECT_EQ(shown.find(2, start + std::chrono::minutes(61)), nullptr);
  EXPECT_EQ(shown.size(), 0u);
}

}  // namespace
}  // namespace norvo::desktop
