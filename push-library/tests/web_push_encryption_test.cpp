#include "norvo/push/web_push_encryption.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "detail/web_push_keys.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/push/web_push_receiver.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using platform::SecretBytes;
using platform::textOf;

Bytes fromBase64Url(std::string_view text) { return *platform::base64UrlDecode(text); }
SecretBytes secretFromBase64Url(std::string_view text) {
  return *platform::base64UrlDecodeSecret(text);
}

// The example of RFC 8291, appendix A.
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
constexpr std::string_view kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kSenderPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view kDevicePrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kDevicePublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6"
    "TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulc"
    "y4a-fN";

WebPushReceiver exampleDevice() {
  auto key = P256PrivateKey::fromScalar(fromBase64Url(kDevicePrivate));
  return *WebPushReceiver::create(std::move(*key), secretFromBase64Url(kAuth));
}

PushSubscription subscriptionOf(const WebPushReceiver& device) {
  return {"https://push.example.net/p/1", device.publicPoint(), device.auth(), std::nullopt};
}

TEST(WebPushKnownAnswer, KeysFromScalarsGiveTheExamplesPublicKeys) {
  EXPECT_EQ(platform::base64UrlEncode(exampleDevice().publicPoint()), kDevicePublic);
  EXPECT_EQ(platform::base64UrlEncode(
                P256PrivateKey::fromScalar(fromBase64Url(kSenderPrivate))->publicPoint()),
            kSenderPublic);
}

TEST(WebPushKnownAnswer, TheExampleBodyOpens) {
  const auto opened = exampleDevice().decrypt(fromBase64Url(kBody));
  ASSERT_TRUE(opened.has_value()) << name(opened.error());
  EXPECT_EQ(textOf(*opened), kPlaintext);
}

TEST(WebPushKnownAnswer, TheExampleSenderKeyAndSaltGiveTheExampleBody) {
  const auto sender = P256PrivateKey::fromScalar(fromBase64Url(kSenderPrivate));
  ASSERT_TRUE(sender.has_value());
  const auto body =
      detail::encryptWebPush(platform::bytesOf(kPlaintext), fromBase64Url(kDevicePublic),
                             secretFromBase64Url(kAuth), *sender, fromBase64Url(kSalt));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(platform::base64UrlEncode(*body), kBody);
}

TEST(WebPushEncryption, EachMessageHasItsOwnSenderKeyAndSaltAndOpens) {
  const WebPushReceiver device = exampleDevice();
  const auto first =
      WebPushEncryption::encrypt(platform::bytesOf(kPlaintext), subscriptionOf(device));
  const auto second =
      WebPushEncryption::encrypt(platform::bytesOf(kPlaintext), subscriptionOf(device));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(Bytes(first->begin(), first->begin() + 16),
            Bytes(second->begin(), second->begin() + 16));
  EXPECT_NE(Bytes(first->begin() + 21, first->begin() + 86),
            Bytes(second->begin() + 21, second->begin() + 86));
  for (const Bytes* body : {&*first, &*second}) {
    const auto opened = device.decrypt(*body);
    ASSERT_TRUE(opened.has_value()) << name(opened.error());
    EXPECT_EQ(textOf(*opened), kPlaintext);
  }
}

TEST(WebPushEncryption, TheLargestPayloadFillsTheLargestBodyAndOneMoreByteIsRefused) {
  const WebPushReceiver device = exampleDevice();
  const Bytes largest(3993, 'x');
  const auto body = WebPushEncryption::encrypt(largest, subscriptionOf(device));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 4096u);
  EXPECT_EQ(device.decrypt(*body)->size(), largest.size());
  EXPECT_EQ(WebPushEncryption::encrypt(Bytes(3994, 'x'), subscriptionOf(device)).error(),
            WebPushEncryptError::payloadTooLarge);
}

TEST(WebPushEncryption, AnEmptyPayloadEncrypts) {
  const WebPushReceiver device = exampleDevice();
  const auto body = WebPushEncryption::encrypt({}, subscriptionOf(device));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(device.decrypt(*body)->size(), 0u);
}

TEST(WebPushReceiver, RefusesAnAuthSecretOfAnotherLength) {
  EXPECT_FALSE(WebPushReceiver::create(*P256PrivateKey::generate(), SecretBytes(15, 1)));
}

struct ReceiverCase {
  std::string_view name;
  std::function<void(Bytes&)> alter;
  ContentCodingError expected;
};

const std::vector<ReceiverCase> kReceiverCases = {
    {"HeaderCut", [](Bytes& b) { b.resize(40); }, ContentCodingError::truncatedHeader},
    {"RecordSizeBelowEighteen", [](Bytes& b) { b[16] = b[17] = b[18] = 0, b[19] = 17; },
     ContentCodingError::recordSizeTooSmall},
    {"KeyIdOfAnotherLength",
     [](Bytes& b) {
       b[20] = 64;
       b.erase(b.begin() + 21);
     },
     ContentCodingError::keyIdNotAPoint},
    {"KeyIdOffTheCurve", [](Bytes& b) { b[21 + 64] ^= 1; }, ContentCodingError::keyIdNotAPoint},
    {"KeyIdCompressedForm", [](Bytes& b) { b[21] = 0x02; }, ContentCodingError::keyIdNotAPoint},
    {"BodyLongerThanOneRecord", [](Bytes& b) { b[16] = b[17] = b[18] = 0, b[19] = 40; },
     ContentCodingError::multipleRecords},
    {"RecordCut", [](Bytes& b) { b.resize(86 + 10); }, ContentCodingError::truncatedRecord},
    {"CiphertextAltered", [](Bytes& b) { b[90] ^= 0x80; },
     ContentCodingError::authenticationFailure},
    {"TagAltered", [](Bytes& b) { b.back() ^= 1; }, ContentCodingError::authenticationFailure},
    {"SaltAltered", [](Bytes& b) { b[3] ^= 1; }, ContentCodingError::authenticationFailure},
};

class WebPushReceiverMalformed : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(WebPushReceiverMalformed, IsRefusedWithItsReason) {
  Bytes body = fromBase64Url(kBody);
  GetParam().alter(body);
  const auto opened = exampleDevice().decrypt(body);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), GetParam().expected) << name(opened.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, WebPushReceiverMalformed, ::testing::ValuesIn(kReceiverCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(WebPushReceiver, AnotherDevicesAuthSecretDoesNotOpen) {
  auto key = P256PrivateKey::fromScalar(fromBase64Url(kDevicePrivate));
  const auto other = *WebPushReceiver::create(std::move(*key), SecretBytes(16, 9));
  EXPECT_EQ(other.decrypt(fromBase64Url(kBody)).error(), ContentCodingError::authenticationFailure);
}

}  // namespace
}  // namespace norvo
