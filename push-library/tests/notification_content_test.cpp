/*
 * Checks how a sealed push turns into the notification the user sees. Each test builds an incoming
 * content around a sealed payload, passes it with a key store and a time to the code under test,
 * and compares the whole result with an expected copy. A payload that opens gives the message's
 * own text and a category chosen by its kind. One that fails gives a fixed placeholder and the
 * error, so the alert text sent in the clear is shown in neither case.
 */
#include "norvo/push/notification_content.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvo/push/in_memory_key_store.hpp"
#include "ordered_key_store.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

using platform::NotificationContent;
using testing::at;
using testing::deviceWithKey;
using testing::OrderedKeyStore;
using testing::sampleMessage;
using testing::sealedUserInfo;

constexpr std::string_view kOrigin = "https://chat.example.com";
// Lies 100 seconds after the time from which the EightDaysLater case counts.
const auto kNow = at(1'700'000'100);

// A content as the system builds it from a payload: the clear alert, a server subtitle, and
// presentation properties that must survive every step untouched.
NotificationContent incoming(boost::json::object userInfo) {
  // The properties get distinct, recognizable values, so comparing whole contents reveals one that
  // was dropped or changed on the way.
  NotificationContent content;
  content.title = "Clear title";
  content.subtitle = "Clear subtitle";
  content.body = "Clear body";
  content.categoryIdentifier = "norvo.message";
  content.threadIdentifier = "thread-7";
  content.targetContentIdentifier = "target-7";
  content.badge = 3;
  content.sound = "default";
  content.launchImageName = "Launch";
  content.interruptionLevel = platform::InterruptionLevel::timeSensitive;
  content.relevanceScore = 0.5;
  content.attachments = {{"img", "file:///tmp/a.png", "public.png"}};
  content.userInfo = std::move(userInfo);
  return content;
}

// `content` with the four properties this library writes replaced.
NotificationContent showing(NotificationContent content, std::string title, std::string body,
                            std::string category) {
  content.title = std::move(title);
  content.body = std::move(body);
  // Has no parameter because it is always emptied: a subtitle sent in the clear must not stay
  // beside either the opened text or the placeholder.
  content.subtitle.clear();
  content.categoryIdentifier = std::move(category);
  return content;
}

const OrderedKeyStore& rightStore() {
  // Built on first use and then shared by the tests; it is const, so no test can change it for
  // another.
  static const OrderedKeyStore store({deviceWithKey("mac", 0x11, std::string(kOrigin))});
  return store;
}

PushMessage messageOfKind(std::optional<std::string> kind) {
  PushMessage message = sampleMessage();
  message.kind = std::move(kind);
  return message;
}

// --- opening ---

struct KindCase {
  std::string_view name;
  std::optional<std::string> kind;
  std::string categoryIdentifier;
};

// Several kinds share a category. With no kind, or one without a mapping, the category becomes
// empty instead of keeping the one the payload came with. "note" is such a kind, although a
// category ends in that word.
const std::vector<KindCase> kKindCases = {
    {"Message", "message", "norvo.message"},
    {"NewConversation", "new_conversation", "norvo.message"},
    {"Assigned", "assigned", "norvo.assigned"},
    {"Comment", "comment", "norvo.note"},
    {"Mention", "mention", "norvo.note"},
    {"NoKind", std::nullopt, ""},
    {"UnmappedKind", "note", ""},
};

class OpenedContent : public ::testing::TestWithParam<KindCase> {};

TEST_P(OpenedContent, ShowsTheMessageWithTheCategoryOfItsKind) {
  const PushMessage message = messageOfKind(GetParam().kind);
  const NotificationContent given = incoming(sealedUserInfo(message));
  // A copy to compare with at the end, proving that opening works on its own content and leaves
  // the caller's as it was.
  const NotificationContent before = given;

  const auto opened = PushNotificationContent::opened(given, rightStore(), kNow);

  // The streamed part is evaluated only when the assertion fails, so error() is never called on a
  // result that holds a value.
  ASSERT_TRUE(opened.has_value()) << name(opened.error());
  EXPECT_EQ(*opened, showing(given, message.title, message.body, GetParam().categoryIdentifier));
  EXPECT_EQ(given, before);

  const auto delivered = PushNotificationContent::delivered(given, rightStore(), kNow);
  // On success delivered gives the same content as opened and no error, so a caller can show its
  // content without checking first.
  EXPECT_EQ(delivered.content, *opened);
  EXPECT_EQ(delivered.error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenedContent, ::testing::ValuesIn(kKindCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(OpenedContent, EmptyBodyStaysEmpty) {
  PushMessage message = sampleMessage();
  // An empty body is a valid text: it must be neither taken for a failure nor filled with
  // placeholder words.
  message.body = "";
  const auto opened =
      PushNotificationContent::opened(incoming(sealedUserInfo(message)), rightStore(), kNow);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->body, "");
  EXPECT_EQ(opened->title, message.title);
}

TEST(OpenedContent, KeepsTheEnvelopeForActionsAndTaps) {
  const boost::json::object userInfo = sealedUserInfo(sampleMessage());
  const auto opened = PushNotificationContent::opened(incoming(userInfo), rightStore(), kNow);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->userInfo, userInfo);
  // The opened content still carries a payload that parses as an envelope, so a later action can
  // start from the notification itself.
  EXPECT_TRUE(PushEnvelope::parse(opened->userInfo).has_value());
}

// --- every failure leaves the placeholder ---

struct FailureCase {
  std::string_view name;
  // A function rather than a ready object, so the payload is sealed when the test runs and not
  // while the cases are being listed.
  std::function<boost::json::object()> userInfo;
  std::vector<PushDevice> devices;
  double now;
  PushOpenError error;
};

boost::json::object withoutEnvelope() {
  boost::json::object userInfo = sealedUserInfo(sampleMessage());
  // Removes just the sealed part and leaves the rest of the payload as it was.
  userInfo.erase("jam");
  return userInfo;
}

boost::json::object ofVersion2() {
  boost::json::object userInfo = sealedUserInfo(sampleMessage());
  // Changes the version number alone; the sealed data stays intact, so the version must be what
  // stops the opening.
  userInfo["jam"].as_object()["v"] = 2;
  return userInfo;
}

boost::json::object sampleUserInfo() { return sealedUserInfo(sampleMessage()); }

// Each case departs from a working setup in one respect, so the error can be traced to it. NoKey
// holds the right bytes under another key id, ShortKey has 16 bytes of the right value, and
// OtherOrigin has the right key for another origin. EightDaysLater adds 8 * 86,400 = 691,200
// seconds, giving 1,700,691,200.
std::vector<FailureCase> failureCases() {
  const PushDevice right = deviceWithKey("mac", 0x11, std::string(kOrigin));
  const double fresh = 1'700'000'100;
  return {
      {"NotSealed", withoutEnvelope, {right}, fresh, PushOpenError::notSealed},
      {"UnsupportedVersion", ofVersion2, {right}, fresh, PushOpenError::unsupportedVersion},
      {"NoKey",
       sampleUserInfo,
       {deviceWithKey("mac", 0x11, "https://chat.example.com", "k2")},
       fresh,
       PushOpenError::noKey},
      {"ShortKey",
       sampleUserInfo,
       {PushDevice{"mac", "k1", platform::SecretBytes(16, 0x11), std::string(kOrigin), "t"}},
       fresh,
       PushOpenError::malformed},
      {"WrongKey",
       sampleUserInfo,
       {deviceWithKey("mac", 0x22, std::string(kOrigin))},
       fresh,
       PushOpenError::authenticationFailed},
      {"OtherOrigin",
       sampleUserInfo,
       {deviceWithKey("mac", 0x11, "https://other.example.com")},
       fresh,
       PushOpenError::originMismatch},
      {"EightDaysLater",
       sampleUserInfo,
       {right},
       1'700'000'000 + 8 * 86'400.0,
       PushOpenError::stale},
  };
}

class PlaceholderContent : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PlaceholderContent, ReplacesTheClearAlertAndReportsTheError) {
  const FailureCase& c = GetParam();
  const OrderedKeyStore store(c.devices);
  const NotificationContent given = incoming(c.userInfo());
  const NotificationContent before = given;
  // The same fixed text is expected for every error, so the user cannot tell from the alert why
  // opening failed.
  const NotificationContent expected = showing(given, "Norvo", "New activity", "");

  const auto opened = PushNotificationContent::opened(given, store, at(c.now));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), c.error);

  const auto delivered = PushNotificationContent::delivered(given, store, at(c.now));
  EXPECT_EQ(delivered.content, expected);
  EXPECT_EQ(delivered.error, c.error);
  // Called without a store or a time, it must give the same content as a failed delivery.
  EXPECT_EQ(PushNotificationContent::placeholder(given), expected);
  EXPECT_EQ(given, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceholderContent, ::testing::ValuesIn(failureCases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PlaceholderContent, AsksTheStoreAgainOnEveryCall) {
  const auto store = InMemoryPushKeyStore::make({deviceWithKey("mac", 0x11, std::string(kOrigin))});
  const NotificationContent given = incoming(sealedUserInfo(sampleMessage()));
  EXPECT_TRUE(PushNotificationContent::opened(given, *store, kNow).has_value());
  // The same content opened a moment ago, so a key remembered from that call would still open it.
  // The noKey error shows that the store was asked again.
  store->remove(kOrigin);
  EXPECT_EQ(PushNotificationContent::delivered(given, *store, kNow).error, PushOpenError::noKey);
}

}  // namespace
}  // namespace norvo
