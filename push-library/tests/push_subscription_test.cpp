#include "norvo/push/push_subscription.hpp"

#include <gtest/gtest.h>

#include "norvo/platform/base64.hpp"

namespace norvo {
namespace {

constexpr std::string_view kPoint =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
// The same point with the last coordinate byte changed: 65 bytes, 0x04, not on the curve.
constexpr std::string_view kOffCurvePoint =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw8";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

std::string record(std::string_view endpoint, std::string_view p256dh, std::string_view auth) {
  return std::string(R"({"endpoint":")") + std::string(endpoint) + R"(","keys":{"p256dh":")" +
         std::string(p256dh) + R"(","auth":")" + std::string(auth) + R"("}})";
}

TEST(PushSubscriptionParse, ReadsAUsableRecord) {
  const auto parsed =
      PushSubscription::parse(record("https://push.example.net/a/b?c", kPoint, kAuth));
  ASSERT_TRUE(parsed.has_value()) << name(parsed.error());
  EXPECT_EQ(parsed->endpoint, "https://push.example.net/a/b?c");
  EXPECT_EQ(platform::base64UrlEncode(parsed->p256dh), kPoint);
  EXPECT_EQ(platform::base64UrlEncode(parsed->auth), kAuth);
  EXPECT_FALSE(parsed->expirationTime.has_value());
}

TEST(PushSubscriptionParse, KeepsTheExpirationTimeAndWritesBackWhatItRead) {
  const std::string text =
      std::string(R"({"endpoint":"https://p.example/x","expirationTime":1700000000000,)") +
      R"("keys":{"p256dh":")" + std::string(kPoint) + R"(","auth":")" + std::string(kAuth) +
      R"("}})";
  const auto parsed = PushSubscription::parse(text);
  ASSERT_TRUE(parsed.has_value()) << name(parsed.error());
  EXPECT_EQ(parsed->expirationTime, 1700000000000);
  EXPECT_EQ(parsed->toJson().reveal(), text);
  EXPECT_EQ(PushSubscription::parse(parsed->toJson().reveal()), parsed);
}

TEST(PushSubscriptionParse, AcceptsANullExpirationTimeAndPaddedKeys) {
  const std::string text = R"({"endpoint":"https://p.example/x","expirationTime":null,)"
                           R"("keys":{"p256dh":")" +
                           std::string(kPoint) + R"(","auth":")" + std::string(kAuth) + R"(=="}})";
  const auto parsed = PushSubscription::parse(text);
  ASSERT_TRUE(parsed.has_value()) << name(parsed.error());
  EXPECT_FALSE(parsed->expirationTime.has_value());
}

struct BadCase {
  std::string_view name;
  std::string text;
  SubscriptionError expected;
};

const std::vector<BadCase> kBadCases = {
    {"NotJson", "{endpoint", SubscriptionError::notJson},
    {"Array", "[]", SubscriptionError::notAnObject},
    {"NoEndpoint", R"({"keys":{}})", SubscriptionError::endpointMissing},
    {"EndpointNumber", R"({"endpoint":3})", SubscriptionError::endpointMissing},
    {"EndpointRelative", record("/push/1", kPoint, kAuth),
     SubscriptionError::endpointNotAbsoluteUrl},
    {"EndpointWithoutHost", record("mailto:a@b", kPoint, kAuth),
     SubscriptionError::endpointNotAbsoluteUrl},
    {"NoKeys", R"({"endpoint":"https://p.example/x"})", SubscriptionError::keysMissing},
    {"KeysNotObject", R"({"endpoint":"https://p.example/x","keys":"k"})",
     SubscriptionError::notAnObject},
    {"NoP256dh", R"({"endpoint":"https://p.example/x","keys":{"auth":"BTBZMqHH6r4Tts7J_aSIgg"}})",
     SubscriptionError::p256dhMissing},
    {"P256dhStandardAlphabet", record("https://p.example/x", "BCVx+r7N", kAuth),
     SubscriptionError::p256dhNotBase64Url},
    {"P256dhShort", record("https://p.example/x", kPoint.substr(0, 84), kAuth),
     SubscriptionError::p256dhNotUncompressedPoint},
    {"P256dhCompressedPrefix",
     record("https://p.example/x", "A" + std::string(kPoint.substr(1)), kAuth),
     SubscriptionError::p256dhNotUncompressedPoint},
    {"P256dhOffTheCurve", record("https://p.example/x", kOffCurvePoint, kAuth),
     SubscriptionError::p256dhNotOnCurve},
    {"NoAuth",
     R"({"endpoint":"https://p.example/x","keys":{"p256dh":")" + std::string(kPoint) + R"("}})",
     SubscriptionError::authMissing},
    {"AuthNotBase64", record("https://p.example/x", kPoint, "BTBZ MqHH"),
     SubscriptionError::authNotBase64Url},
    {"AuthFifteenBytes", record("https://p.example/x", kPoint, "BTBZMqHH6r4Tts7J_aSI"),
     SubscriptionError::authNotSixteenBytes},
    {"ExpirationTimeText",
     R"({"endpoint":"https://p.example/x","expirationTime":"soon","keys":{"p256dh":")" +
         std::string(kPoint) + R"(","auth":")" + std::string(kAuth) + R"("}})",
     SubscriptionError::expirationTimeNotNumber},
};

class PushSubscriptionRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(PushSubscriptionRefuses, WithItsReason) {
  const auto parsed = PushSubscription::parse(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().expected) << name(parsed.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, PushSubscriptionRefuses, ::testing::ValuesIn(kBadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
