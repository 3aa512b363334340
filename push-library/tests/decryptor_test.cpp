#include "norvo/push/decryptor.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "ordered_key_store.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

using testing::at;
using testing::keyFilledWith;
using testing::OrderedKeyStore;
using testing::sampleMessage;
using testing::sealMessage;
using testing::userInfoWith;

constexpr std::string_view kOrigin = "https://chat.example.com";
const auto kNow = at(1'700'000'100);

// The decryptor keeps a reference to its store: one built over a temporary store would read
// freed memory, so that must not compile, while a named store of any kind still does.
static_assert(!std::is_constructible_v<PushDecryptor, KeychainPushKeyStore>);
static_assert(!std::is_constructible_v<PushDecryptor, InMemoryPushKeyStore>);
static_assert(!std::is_constructible_v<PushDecryptor, const KeychainPushKeyStore&&>);
static_assert(std::is_constructible_v<PushDecryptor, KeychainPushKeyStore&>);
static_assert(std::is_constructible_v<PushDecryptor, const InMemoryPushKeyStore&>);
static_assert(std::is_constructible_v<PushDecryptor, const PushKeyStoring&>);

PushDevice device(std::string id, std::uint8_t keyFill, std::string origin,
                  std::string keyID = "k1") {
  // Same bytes as keyFilledWith(keyFill).
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(32, keyFill),
                    std::move(origin), "token"};
}

// The right key is 0x11; the sample message claims kOrigin.
const PushEnvelope kEnvelope = sealMessage(sampleMessage(), "k1", keyFilledWith(0x11));

struct Candidates {
  std::string_view name;
  std::vector<PushDevice> devices;
  std::optional<PushOpenError> expected;  // none: the sample message opens
};

std::vector<Candidates> candidateCases() {
  const PushDevice right = device("right", 0x11, std::string(kOrigin));
  const PushDevice rightOtherCase = device("right-case", 0x11, "HTTPS://Chat.Example.com:443/");
  const PushDevice wrongKey = device("wrong-key", 0x22, std::string(kOrigin));
  const PushDevice otherOrigin = device("other-origin", 0x11, "https://evil.example");
  const PushDevice unusableOrigin = device("unusable-origin", 0x11, "chat.example.com");
  const PushDevice shortKey = PushDevice{"short", "k1", {1, 2, 3}, std::string(kOrigin), "t"};
  const PushDevice otherKeyID = device("other-key-id", 0x11, std::string(kOrigin), "k2");
  return {
      {"NoDevice", {}, PushOpenError::noKey},
      {"OnlyOtherKeyIDs", {otherKeyID}, PushOpenError::noKey},
      {"RightKeyAndOrigin", {right}, std::nullopt},
      {"OriginWrittenDifferently", {rightOtherCase}, std::nullopt},
      {"RightKeyOtherOrigin", {otherOrigin}, PushOpenError::originMismatch},
      {"RightKeyUnusableOrigin", {unusableOrigin}, PushOpenError::originMismatch},
      {"WrongThenRight", {wrongKey, right}, std::nullopt},
      {"WrongThenOtherOrigin", {wrongKey, otherOrigin}, PushOpenError::originMismatch},
      {"OtherOriginThenWrong", {otherOrigin, wrongKey}, PushOpenError::authenticationFailed},
      {"BothOpenSecondMatches", {otherOrigin, right}, std::nullopt},
      {"ShortKeyDoesNotStopTheSearch", {shortKey, right}, std::nullopt},
      {"ShortKeyLast", {otherOrigin, shortKey}, PushOpenError::malformed},
  };
}

class DecryptorCandidates : public ::testing::TestWithParam<Candidates> {};

TEST_P(DecryptorCandidates, TriesEveryCandidateInOrderAndReportsTheLastError) {
  const OrderedKeyStore store(GetParam().devices);
  const auto opened = PushDecryptor(store).open(userInfoWith(kEnvelope), kNow);
  if (GetParam().expected) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), *GetParam().expected);
  } else {
    EXPECT_EQ(opened, sampleMessage());
  }
  EXPECT_EQ(store.timesAsked(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecryptorCandidates, ::testing::ValuesIn(candidateCases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Decryptor, WithoutEnvelopeNeverAsksTheStore) {
  const OrderedKeyStore store({device("right", 0x11, std::string(kOrigin))});
  boost::json::object userInfo{{"aps", boost::json::object{{"alert", "hello"}}}};
  EXPECT_EQ(PushDecryptor(store).open(userInfo, kNow).error(), PushOpenError::notSealed);
  userInfo["jam"] = "not an object";
  EXPECT_EQ(PushDecryptor(store).open(userInfo, kNow).error(), PushOpenError::notSealed);
  EXPECT_EQ(store.timesAsked(), 0);
}

TEST(Decryptor, AsksTheStoreBeforeAnyEnvelopeTest) {
  PushEnvelope version2 = kEnvelope;
  version2.version = 2;
  const OrderedKeyStore empty({});
  EXPECT_EQ(PushDecryptor(empty).open(version2, kNow).error(), PushOpenError::noKey);
  const OrderedKeyStore three({device("a", 0x11, std::string(kOrigin)),
                               device("b", 0x22, "https://b.example"),
                               device("c", 0x33, "https://c.example")});
  EXPECT_EQ(PushDecryptor(three).open(version2, kNow).error(), PushOpenError::unsupportedVersion);
}

TEST(Decryptor, StaleIsJudgedBeforeTheOrigin) {
  // The only candidate opens the message but names another origin; the message is also old.
  const OrderedKeyStore store({device("other-origin", 0x11, "https://evil.example")});
  const auto eightDaysLater = at(1'700'000'000 + 8 * 86400.0);
  EXPECT_EQ(PushDecryptor(store).open(kEnvelope, eightDaysLater).error(), PushOpenError::stale);
}

TEST(Decryptor, ObserverSeesEachCandidateInOrder) {
  const OrderedKeyStore store(
      {device("a", 0x22, std::string(kOrigin)), device("b", 0x11, "https://evil.example"),
       device("c", 0x11, std::string(kOrigin)), device("d", 0x11, std::string(kOrigin))});
  std::vector<std::pair<std::string, std::optional<PushOpenError>>> seen;
  const auto opened = PushDecryptor(store).open(
      kEnvelope, kNow, [&](const PushDevice& d, std::optional<PushOpenError> result) {
        seen.emplace_back(d.id, result);
      });
  ASSERT_TRUE(opened.has_value());
  const std::vector<std::pair<std::string, std::optional<PushOpenError>>> expected = {
      {"a", PushOpenError::authenticationFailed},
      {"b", PushOpenError::originMismatch},
      {"c", std::nullopt}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace norvo
