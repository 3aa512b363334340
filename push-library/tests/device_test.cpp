#include "norvo/push/device.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace norvo {
namespace {

const PushDevice kDevice{"dev-1", "k1", platform::SecretBytes{0xde, 0xad, 0xbe, 0xef},
                         "https://chat.example.com", "tok"};

TEST(DeviceJson, WritesAllFiveMembersAndReadsBackEqual) {
  const auto object = boost::json::parse(kDevice.toJson().reveal()).as_object();
  EXPECT_EQ(object.size(), 5u);
  EXPECT_EQ(object.at("key").as_string(), "3q2+7w==");
  EXPECT_EQ(object.at("keyID").as_string(), "k1");
  EXPECT_EQ(PushDevice::fromJson(kDevice.toJson().reveal()), kDevice);
}

TEST(DeviceJson, EmptyKeyAndTextsRoundTrip) {
  const PushDevice empty{"", "", {}, "", ""};
  EXPECT_EQ(boost::json::parse(empty.toJson().reveal()).at("key").as_string(), "");
  EXPECT_EQ(PushDevice::fromJson(empty.toJson().reveal()), empty);
}

// Found by fuzzing: a document that outgrows the reader's scratch memory and then fails to
// parse gives heap blocks back on the parser's error path, where an allocation and its release
// once disagreed (the address sanitizer reports it). Forty members of forty characters are
// more than the scratch memory holds.
TEST(DeviceJson, LongDocumentsReadOrFailCleanly) {
  boost::json::object object = boost::json::parse(kDevice.toJson().reveal()).as_object();
  for (int i = 0; i < 40; ++i) object["member-" + std::to_string(i)] = std::string(40, 'v');
  const std::string text = boost::json::serialize(object);
  EXPECT_EQ(PushDevice::fromJson(text), kDevice);
  const std::string broken = text.substr(0, text.size() - 1) + R"(,"end"})";
  EXPECT_EQ(PushDevice::fromJson(broken), std::nullopt);
}

TEST(DeviceJson, PublicFormLeavesTheKeyOut) {
  const auto object = boost::json::parse(kDevice.toPublicJson()).as_object();
  EXPECT_FALSE(object.contains("key"));
  EXPECT_EQ(object.size(), 4u);
}

struct ReadCase {
  std::string_view name;
  std::string_view json;
  bool reads;
};

constexpr ReadCase kReadCases[] = {
    {"ExtraMemberIgnored",
     R"({"id":"dev-1","keyID":"k1","key":"3q2+7w==","origin":"https://chat.example.com","token":"tok","name":"Mac"})",
     true},
    {"MembersInAnyOrder",
     R"({"token":"tok","origin":"https://chat.example.com","key":"3q2+7w==","keyID":"k1","id":"dev-1"})",
     true},
    {"NoToken",
     R"({"id":"dev-1","keyID":"k1","key":"3q2+7w==","origin":"https://chat.example.com"})", false},
    {"NullToken",
     R"({"id":"dev-1","keyID":"k1","key":"3q2+7w==","origin":"https://chat.example.com","token":null})",
     false},
    {"NumericId",
     R"({"id":1,"keyID":"k1","key":"3q2+7w==","origin":"https://chat.example.com","token":"tok"})",
     false},
    {"KeyOutsideAlphabet",
     R"({"id":"dev-1","keyID":"k1","key":"3q2+7w=!","origin":"https://chat.example.com","token":"tok"})",
     false},
    {"KeyWithLineBreak",
     R"({"id":"dev-1","keyID":"k1","key":"3q2+\n7w==","origin":"https://chat.example.com","token":"tok"})",
     false},
    {"IdInOtherCase",
     R"({"ID":"dev-1","keyID":"k1","key":"3q2+7w==","origin":"https://chat.example.com","token":"tok"})",
     false},
    {"Array", R"([])", false},
    {"String", R"("dev-1")", false},
    {"NotJson", "dev-1", false},
};

class DeviceRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DeviceRead, ReadsWholeOrNotAtAll) {
  const auto device = PushDevice::fromJson(GetParam().json);
  EXPECT_EQ(device.has_value(), GetParam().reads);
  if (device) {
    EXPECT_EQ(*device, kDevice);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(DeviceEquality, ComparesEveryField) {
  PushDevice other = kDevice;
  EXPECT_EQ(other, kDevice);
  other.token = "other";
  EXPECT_NE(other, kDevice);
  other = kDevice;
  other.key.push_back(0);
  EXPECT_NE(other, kDevice);
}

TEST(DeviceKey, SymmetricKeyHasTheRecordsBytes) {
  const auto key = kDevice.symmetricKey();
  EXPECT_EQ(key.bitCount(), 32u);
  EXPECT_TRUE(platform::constantTimeEqual(key.secretBytes(), kDevice.key));
}

}  // namespace
}  // namespace norvo
