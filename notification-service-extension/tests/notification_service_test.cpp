/*
 * These tests drive the notification service on a single thread, from a payload to the content its
 * handler receives and the line it logs. The fixture writes an Info.plist, captures standard error
 * and supplies an environment whose store factory records its arguments before handing out a
 * shared in-memory store. Parameterized tables cover the outcomes of opening, the access group
 * setting and the key store setting. The remaining tests cover the deadline around a request and
 * the reuse of one service for a second request. Tests that need a different Info.plist replace it
 * before they build the environment.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NotificationService.hpp"
#include "norvo/platform/payload_content.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "service_test_support.hpp"

namespace norvo {
namespace {

using namespace norvo::servicetest;
using platform::NotificationContent;

// Both the service's clock and the time stamped on messages, so a message made with
// messageAt(kNow) has an age of zero.
constexpr std::int64_t kNow = 1'700'000'100;

// A service over an in-memory store, a fixed clock and an Info.plist in a temporary folder,
// with standard error captured for the log lines.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(infoPlistPath(), infoPlist("<key>NorvoKeychainAccessGroup</key><string>" +
                                         std::string(kGroup) + "</string>"));
    // Constructed here rather than with the fixture, because standard error is redirected from the
    // moment the capture exists.
    capture_.emplace(dir_.path() / "stderr.txt");
  }

  fs::path infoPlistPath() const { return dir_.path() / "Info.plist"; }

  // The factory captures the fixture, so a service built from this must not outlive the test. It
  // notes the choice and group of each call, which lets tests check both how often a store was
  // made and with what.
  NotificationService::Environment environment() {
    return NotificationService::Environment{
        .bundle = platform::Bundle::withInfoPlist(infoPlistPath()),
        .makeStore = [this](KeyStoreChoice choice, std::optional<std::string> accessGroup)
            -> std::unique_ptr<PushKeyStoring> {
          choicesAsked_.push_back(choice);
          groupsAsked_.push_back(std::move(accessGroup));
          return std::make_unique<SharedStore>(store_);
        },
        .now = [] { return at(kNow); },
    };
  }

  // Hands `content` to `service` and collects what its handler is called with.
  std::vector<NotificationContent> receive(NotificationService& service,
                                           const NotificationContent& content) {
    // The handler refers to this local list, so the helper relies on didReceive delivering before
    // it returns. Tests that go on to call the deadline on the same service and count calls use
    // their own counter instead.
    std::vector<NotificationContent> delivered;
    service.didReceive({"request-1", content},
                       [&](NotificationContent shown) { delivered.push_back(std::move(shown)); });
    return delivered;
  }

  static NotificationContent contentOf(const boost::json::object& payload) {
    return platform::contentFromPayload(payload);
  }

  static constexpr std::string_view kGroup = "N0RV0TEAM1.com.norvolabs.norvo.shared";

  // Declared before capture_, so it is destroyed after it: on a failed test the capture reads its
  // file back while being torn down, and the folder must still be there.
  TempDirectory dir_;
  std::optional<StderrCapture> capture_;
  // Holds one device with key bytes 0x11 under the default key identifier and origin. Payloads
  // sealed with those defaults open; each failing case departs from them somewhere.
  std::shared_ptr<InMemoryPushKeyStore> store_ =
      std::make_shared<InMemoryPushKeyStore>(std::vector<PushDevice>{deviceWith(0x11)});
  std::vector<std::optional<std::string>> groupsAsked_;
  std::vector<KeyStoreChoice> choicesAsked_;
};

// The payloads carry a clear title, subtitle and body, so these checks show that the clear alert
// was replaced and not passed through. Only the user info and thread identifier are carried over
// from what was given.
void expectPlaceholderOf(const NotificationContent& shown, const NotificationContent& given) {
  EXPECT_EQ(shown.title, "Norvo");
  EXPECT_EQ(shown.body, "New activity");
  EXPECT_EQ(shown.subtitle, "");
  EXPECT_EQ(shown.categoryIdentifier, "");
  EXPECT_EQ(shown.userInfo, given.userInfo);
  EXPECT_EQ(shown.threadIdentifier, given.threadIdentifier);
}

// ---- One request, each outcome ------------------------------------------------------------

struct OutcomeCase {
  // Also becomes the test's name suffix, so it must be unique in the table and made of characters
  // GoogleTest accepts there.
  std::string_view name;
  // A function, so that sealing, which draws a random nonce and may throw, happens inside the
  // running test and not while the table is initialized.
  boost::json::object (*payload)();
  std::optional<std::string_view> error;  // none: opens
};

// Shown in test output by its name.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Each failing row spoils one thing in a payload that would otherwise open, so the expected error
// has a single cause. The Stale row, for example, stamps its message 604'801 seconds before the
// clock, which is seven days and one second.
const OutcomeCase kOutcomeCases[] = {
    {"Opens", [] { return payloadWith(seal(messageAt(kNow), keyFilledWith(0x11))); }, std::nullopt},
    {"NotSealed", [] { return payloadWith(std::nullopt); }, "notSealed"},
    {"UnsupportedVersion",
     [] {
       PushEnvelope envelope = seal(messageAt(kNow), keyFilledWith(0x11));
       // Changed after sealing, so the key and ciphertext are still good and only the version can
       // be the reason for refusal.
       envelope.version = 2;
       return payloadWith(envelope);
     },
     "unsupportedVersion"},
    {"NoKey", [] { return payloadWith(seal(messageAt(kNow), keyFilledWith(0x11), "k-other")); },
     "noKey"},
    {"Malformed",
     [] {
       PushEnvelope envelope = seal(messageAt(kNow), keyFilledWith(0x11));
       // Leaves three bytes of ciphertext. The expected error is "malformed", distinct from the
       // "authenticationFailed" of a full-length ciphertext sealed under the wrong key.
       envelope.ciphertext.resize(3);
       return payloadWith(envelope);
     },
     "malformed"},
    {"AuthenticationFailed", [] { return payloadWith(seal(messageAt(kNow), keyFilledWith(0x22))); },
     "authenticationFailed"},
    {"OriginMismatch",
     [] {
       // The key and its identifier match the registered device, so the message decrypts; the
       // origin inside it then differs from the one the device was registered for.
       return payloadWith(seal(messageAt(kNow, "https://other.example.com"), keyFilledWith(0x11)));
     },
     "originMismatch"},
    {"Stale", [] { return payloadWith(seal(messageAt(kNow - 604'801), keyFilledWith(0x11))); },
     "stale"},
};

class ServiceOutcome : public ServiceTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ServiceOutcome, DeliversOnceAndLogsOneLine) {
  const OutcomeCase& c = GetParam();
  const NotificationContent given = contentOf(c.payload());
  NotificationService service(environment());

  const auto delivered = receive(service, given);

  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(delivered.size(), 1u);
  const NotificationContent& shown = delivered[0];
  const auto logged = capture_->logTexts();
  if (!c.error) {
    EXPECT_EQ(shown.title, "Dana in #launch");
    EXPECT_EQ(shown.body, "Ship it?");
    EXPECT_EQ(shown.subtitle, "");
    EXPECT_EQ(shown.categoryIdentifier, "norvo.message");
    EXPECT_EQ(shown.userInfo, given.userInfo);  // still holds the envelope
    EXPECT_EQ(logged, std::vector<std::string>{"opened"});
  } else {
    expectPlaceholderOf(shown, given);
    EXPECT_EQ(logged, std::vector<std::string>{"left generic: " + std::string(*c.error)});
  }
  // The log never holds the decrypted text.
  const std::string everything = capture_->text();
  // Searches the raw capture, because logTexts() keeps only the service's default-level lines.
  // This matters for the failures too: the origin and time are inside the sealed message, so those
  // cases are refused after the text has been decrypted.
  EXPECT_EQ(everything.find("Dana"), std::string::npos);
  EXPECT_EQ(everything.find("Ship it"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- The access group from the Info.plist -------------------------------------------------

struct GroupCase {
  std::string_view name;
  std::optional<std::string_view> plistBody;  // none: no Info.plist at all
  std::optional<std::string_view> group;
};

// Shown in test output by its name.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// Only a string value counts as a group. The Array row holds the same text as the first row one
// level down and still expects none.
constexpr GroupCase kGroupCases[] = {
    {"Text", "<key>NorvoKeychainAccessGroup</key><string>TEAM.group</string>", "TEAM.group"},
    {"KeyMissing", "<key>CFBundleName</key><string>X</string>", std::nullopt},
    {"Number", "<key>NorvoKeychainAccessGroup</key><integer>7</integer>", std::nullopt},
    {"Boolean", "<key>NorvoKeychainAccessGroup</key><true/>", std::nullopt},
    {"Array", "<key>NorvoKeychainAccessGroup</key><array><string>TEAM.group</string></array>",
     std::nullopt},
    {"NoInfoPlist", std::nullopt, std::nullopt},
};

class ServiceAccessGroup : public ServiceTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(ServiceAccessGroup, BuildsTheStoreForItAndGoesOn) {
  const GroupCase& c = GetParam();
  // SetUp() has already written an Info.plist with a valid group, so each case must overwrite or
  // delete it.
  if (c.plistBody) {
    writeFile(infoPlistPath(), infoPlist(*c.plistBody));
  } else {
    fs::remove(infoPlistPath());
  }
  NotificationService service(environment());

  const auto delivered =
      receive(service, contentOf(payloadWith(seal(messageAt(kNow), keyFilledWith(0x11)))));

  // One request makes one store, even when no group could be read. A missing group is passed on as
  // none and does not stop the push from opening.
  ASSERT_EQ(groupsAsked_.size(), 1u);
  EXPECT_EQ(groupsAsked_[0], c.group ? std::optional<std::string>(*c.group) : std::nullopt);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].title, "Dana in #launch");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceAccessGroup, ::testing::ValuesIn(kGroupCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- The key store setting from the Info.plist --------------------------------------------

struct StoreCase {
  std::string_view name;
  std::string_view plistEntry;  // beside the access group; empty: no setting
  /// The store made; none: the setting names none, and the push is left generic.
  std::optional<KeyStoreChoice> choice;
  // With a choice this is the whole text of the default-level line; without one it is the text
  // that follows "(push) error: ".
  std::string_view logged;
};

// Shown in test output by its name.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// An absent setting falls back to the keychain, while a setting that is present but unusable does
// not: the last two rows expect no store at all, each with its own reason.
const StoreCase kStoreCases[] = {
    {"Absent", "", KeyStoreChoice::keychain, "opened"},
    {"Keychain", "<key>NorvoKeyStore</key><string>keychain</string>", KeyStoreChoice::keychain,
     "opened"},
    {"SecretService", "<key>NorvoKeyStore</key><string>secret-service</string>",
     KeyStoreChoice::secretService, "opened"},
    {"Unknown", "<key>NorvoKeyStore</key><string>kwallet</string>", std::nullopt,
     "left generic: unknownKeyStore"},
    {"WrongType", "<key>NorvoKeyStore</key><integer>2</integer>", std::nullopt,
     "left generic: keyStoreNotText"},
};

class ServiceKeyStore : public ServiceTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(ServiceKeyStore, BuildsTheChosenStoreOrSaysWhyNone) {
  const StoreCase& c = GetParam();
  writeFile(infoPlistPath(),
            infoPlist("<key>NorvoKeychainAccessGroup</key><string>" + std::string(kGroup) +
                      "</string>" + std::string(c.plistEntry)));
  NotificationService service(environment());
  const NotificationContent given =
      contentOf(payloadWith(seal(messageAt(kNow), keyFilledWith(0x11))));

  const auto delivered = receive(service, given);

  ASSERT_EQ(delivered.size(), 1u);
  if (c.choice) {
    EXPECT_EQ(capture_->logTexts(), std::vector<std::string>{std::string(c.logged)});
    EXPECT_EQ(choicesAsked_, std::vector<KeyStoreChoice>{*c.choice});
    EXPECT_EQ(delivered[0].title, "Dana in #launch");
  } else {
    // Still one line for the request, as an error: the bundle is set up wrong.
    EXPECT_TRUE(capture_->logTexts().empty());
    // logTexts() drops error lines, so the message has to be looked for in the raw text.
    EXPECT_NE(capture_->text().find("(push) error: " + std::string(c.logged)), std::string::npos)
        << capture_->text();
    // Not the default store in its place: keys kept in the one meant are not in the other.
    EXPECT_TRUE(choicesAsked_.empty());
    expectPlaceholderOf(delivered[0], given);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceKeyStore, ::testing::ValuesIn(kStoreCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- The deadline -------------------------------------------------------------------------

TEST_F(ServiceTest, DeadlineBeforeAnyRequestDoesNothing) {
  NotificationService service(environment());
  service.serviceExtensionTimeWillExpire();
  EXPECT_TRUE(capture_->logTexts().empty());
  // No recorded group means the store factory was not called: a deadline alone does not start any
  // work.
  EXPECT_TRUE(groupsAsked_.empty());

  // The service is still idle: a request afterwards is served normally, once.
  const auto delivered =
      receive(service, contentOf(payloadWith(seal(messageAt(kNow), keyFilledWith(0x11)))));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].title, "Dana in #launch");
}

TEST_F(ServiceTest, DeadlineAfterDeliveryCallsNothing) {
  NotificationService service(environment());
  // Outlives both deadline calls below, so a repeated delivery would be counted.
  int calls = 0;
  service.didReceive({"request-1", contentOf(payloadWith(std::nullopt))},
                     [&](NotificationContent) { ++calls; });
  ASSERT_EQ(calls, 1);

  service.serviceExtensionTimeWillExpire();
  service.serviceExtensionTimeWillExpire();
  EXPECT_EQ(calls, 1);
  // A single entry also shows that the deadlines logged nothing of their own.
  EXPECT_EQ(capture_->logTexts(), std::vector<std::string>{"left generic: notSealed"});
}

TEST_F(ServiceTest, ARequestAfterDeliveryIsServedWithItsOwnHandler) {
  NotificationService service(environment());
  // Each call collects into its own list, so content sent to the first request's handler would be
  // missing from the second list. The first push is left generic and the second opens, which makes
  // the two deliveries easy to tell apart.
  const auto first = receive(service, contentOf(payloadWith(std::nullopt)));
  const auto second =
      receive(service, contentOf(payloadWith(seal(messageAt(kNow), keyFilledWith(0x11)))));

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Norvo");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].title, "Dana in #launch");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(capture_->logTexts(), (std::vector<std::string>{"left generic: notSealed", "opened"}));
}

}  // namespace
}  // namespace norvo
