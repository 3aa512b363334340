// A distributor's message opens with its registration's keys into one payload line, or is
// dropped with the reason, its plaintext never handed out.

#include "norvo/desktop/message_opener.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "norvo/push/web_push_encryption.hpp"

namespace norvo::desktop {
namespace {

PushRegistration registration(std::string_view origin) {
  PushDevice device;
  device.id = "mac";
  device.keyID = "k1";
  device.origin = std::string(origin);
  auto made = PushRegistration::create(device);
  if (!made) throw std::runtime_error("no registration");
  made->endpoint = "https://push.example.net/up/1";
  return std::move(*made);
}

platform::Bytes sealedFor(const PushRegistration& to, std::string_view payload) {
  const auto subscription = to.subscription();
  if (!subscription) throw std::runtime_error("no subscription");
  auto body = WebPushEncryption::encrypt(platform::bytesOf(payload), *subscription);
  if (!body) throw std::runtime_error("not encrypted");
  return *body;
}

const std::string kPayload = R"({"aps":{"alert":{"title":"t"}},"k":"v"})";

TEST(MessageOpenerTest, AMessageForTheRegistrationOpensToItsPayloadLine) {
  const PushRegistration mine = registration("https://chat.example.com");
  const auto line = openMessage(&mine, sealedFor(mine, kPayload));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->reveal(), kPayload);
}

struct DropCase {
  std::string_view name;
  // The body, from a message sealed for the registration and one sealed for another.
  std::function<platform::Bytes(const platform::Bytes& mine, const platform::Bytes& other)> body;
  bool knownToken;
  MessageDrop drop;
};

const DropCase kDrops[] = {
    {"tampered",
     [](const platform::Bytes& mine, const platform::Bytes&) {
       platform::Bytes body = mine;
       body[body.size() - 3] ^= 0x01;
       return body;
     },
     true, MessageDrop{MessageDrop::Kind::notDecrypted, ContentCodingError::authenticationFailure}},
    {"forAnotherRegistration",
     [](const platform::Bytes&, const platform::Bytes& other) { return other; }, true,
     MessageDrop{MessageDrop::Kind::notDecrypted, ContentCodingError::authenticationFailure}},
    {"truncatedHeader",
     [](const platform::Bytes& mine, const platform::Bytes&) {
       return platform::Bytes(mine.begin(), mine.begin() + 30);
     },
     true, MessageDrop{MessageDrop::Kind::notDecrypted, ContentCodingError::truncatedHeader}},
    {"over4096Bytes",
     [](const platform::Bytes&, const platform::Bytes&) { return platform::Bytes(4097, 0x41); },
     true, MessageDrop{MessageDrop::Kind::tooLong}},
    {"unknownToken", [](const platform::Bytes& mine, const platform::Bytes&) { return mine; },
     false, MessageDrop{MessageDrop::Kind::unknownToken}},
};

class DropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropTest, AMessageThatDoesNotOpenIsDroppedWithItsReason) {
  const PushRegistration mine = registration("https://chat.example.com");
  const PushRegistration other = registration("https://other.example.com");
  const platform::Bytes body =
      GetParam().body(sealedFor(mine, kPayload), sealedFor(other, kPayload));
  const auto line = openMessage(GetParam().knownToken ? &mine : nullptr, body);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), GetParam().drop);
}

INSTANTIATE_TEST_SUITE_P(Drops, DropTest, ::testing::ValuesIn(kDrops),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(MessageOpenerTest, APlaintextWithALineBreakIsNoPayloadLine) {
  const PushRegistration mine = registration("https://chat.example.com");
  const auto line = openMessage(&mine, sealedFor(mine, "{\"a\":1}\n{\"b\":2}"));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, MessageDrop::Kind::notAPayloadLine);
}

TEST(MessageOpenerTest, DropNamesAreCaseNames) {
  EXPECT_EQ(MessageDrop{MessageDrop::Kind::unknownToken}.name(), "unknownToken");
  EXPECT_EQ(MessageDrop{MessageDrop::Kind::tooLong}.name(), "tooLong");
  EXPECT_EQ(
      (MessageDrop{MessageDrop::Kind::notDecrypted, ContentCodingError::finalRecordMissing}.name()),
      "notDecrypted: finalRecordMissing");
}

}  // namespace
}  // namespace norvo::desktop
