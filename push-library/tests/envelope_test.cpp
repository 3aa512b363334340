#include "norvo/push/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace norvo {
namespace {

using platform::Bytes;

// "AAECAwQFBgcICQoL" is the 12 bytes 0..11; "3q2+7w==" is de ad be ef.
const PushEnvelope kSample{1, "device-key-1", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                           Bytes{0xde, 0xad, 0xbe, 0xef}};

struct ParseCase {
  std::string_view name;
  std::string_view payload;  // JSON text of the whole payload
  std::optional<PushEnvelope> expected;
};

const ParseCase kParseCases[] = {
    {"Valid",
     R"({"aps":{},"jam":{"v":1,"k":"device-key-1","n":"AAECAwQFBgcICQoL","c":"3q2+7w=="}})",
     kSample},
    {"ExtraKeysIgnored",
     R"({"jam":{"v":1,"k":"device-key-1","n":"AAECAwQFBgcICQoL","c":"3q2+7w==","x":true},"y":2})",
     kSample},
    {"OtherVersionsParse", R"({"jam":{"v":2,"k":"a","n":"","c":""}})",
     PushEnvelope{2, "a", {}, {}}},
    {"VersionZero", R"({"jam":{"v":0,"k":"a","n":"","c":""}})", PushEnvelope{0, "a", {}, {}}},
    {"NegativeVersion", R"({"jam":{"v":-1,"k":"a","n":"","c":""}})", PushEnvelope{-1, "a", {}, {}}},
    {"SpaceKeyID", R"({"jam":{"v":1,"k":" ","n":"","c":""}})", PushEnvelope{1, " ", {}, {}}},
    {"ShortLengthsStillParse", R"({"jam":{"v":1,"k":"a","n":"AQIDBAU=","c":"AQID"}})",
     PushEnvelope{1, "a", Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3}}},
    {"NoJam", R"({"aps":{"alert":"hi"}})", std::nullopt},
    {"JamString", R"({"jam":"e30="})", std::nullopt},
    {"JamArray", R"({"jam":[]})", std::nullopt},
    {"JamNumber", R"({"jam":1})", std::nullopt},
    {"VersionString", R"({"jam":{"v":"1","k":"a","n":"","c":""}})", std::nullopt},
    {"VersionFloat", R"({"jam":{"v":1.0,"k":"a","n":"","c":""}})", std::nullopt},
    {"VersionBoolean", R"({"jam":{"v":true,"k":"a","n":"","c":""}})", std::nullopt},
    {"VersionTooLarge", R"({"jam":{"v":18446744073709551615,"k":"a","n":"","c":""}})",
     std::nullopt},
    {"VersionMissing", R"({"jam":{"k":"a","n":"","c":""}})", std::nullopt},
    {"EmptyKeyID", R"({"jam":{"v":1,"k":"","n":"","c":""}})", std::nullopt},
    {"KeyIDNumber", R"({"jam":{"v":1,"k":5,"n":"","c":""}})", std::nullopt},
    {"NonceMissing", R"({"jam":{"v":1,"k":"a","c":""}})", std::nullopt},
    {"NonceLineBreak", R"({"jam":{"v":1,"k":"a","n":"AAEC\nAwQF","c":""}})", std::nullopt},
    {"CiphertextLineBreak", R"({"jam":{"v":1,"k":"a","n":"","c":"3q2+\n7w=="}})", std::nullopt},
    {"CiphertextSpace", R"({"jam":{"v":1,"k":"a","n":"","c":"3q2+ 7w=="}})", std::nullopt},
    {"CiphertextUrlSafe", R"({"jam":{"v":1,"k":"a","n":"","c":"3q2-7w=="}})", std::nullopt},
    {"CiphertextNull", R"({"jam":{"v":1,"k":"a","n":"","c":null}})", std::nullopt},
};

class EnvelopeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvelopeParse, FromPayloadBytesAndFromUserInfoAgree) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(PushEnvelope::parsePayload(c.payload), c.expected);
  const auto userInfo = boost::json::parse(c.payload).as_object();
  EXPECT_EQ(PushEnvelope::parse(userInfo), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(EnvelopePayload, RefusesWhatIsNotAnObject) {
  for (std::string_view payload :
       {"[]", "null", "\"jam\"", "12", "", "{", "not json", "{\"jam\":{}} trailing", "\xff\xfe"})
    EXPECT_EQ(PushEnvelope::parsePayload(payload), std::nullopt) << payload;
}

TEST(EnvelopePayload, SurvivesDeepNestingAndHugeInput) {
  const std::string deep(100000, '[');
  EXPECT_EQ(PushEnvelope::parsePayload(deep), std::nullopt);
  std::string huge = R"({"jam":{"v":1,"k":"a","n":"","c":")";
  huge.append(4 << 20, 'A');
  huge += R"("}})";
  const auto envelope = PushEnvelope::parsePayload(huge);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->ciphertext.size(), 3u << 20);
}

TEST(EnvelopeDictionary, HasFourEntriesAndParsesBackEqual) {
  const auto jam = kSample.dictionary();
  EXPECT_EQ(jam.size(), 4u);
  EXPECT_EQ(jam.at("v").as_int64(), 1);
  EXPECT_EQ(jam.at("n").as_string(), "AAECAwQFBgcICQoL");
  EXPECT_EQ(jam.at("c").as_string(), "3q2+7w==");
  EXPECT_EQ(PushEnvelope::parse(boost::json::object{{"jam", jam}}), kSample);
}

TEST(EnvelopeDictionary, WritesAnEmptyNonceAsAnEmptyString) {
  const PushEnvelope envelope{1, "k", {}, Bytes{1}};
  EXPECT_EQ(envelope.dictionary().at("n").as_string(), "");
}

}  // namespace
}  // namespace norvo
