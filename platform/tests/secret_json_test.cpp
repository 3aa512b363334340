#include "norvo/platform/secret_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "freed_memory_watch.hpp"

namespace norvo::platform {
namespace {

using norvo::testing::FreedMemoryWatch;

constexpr std::string_view kSecret = "decrypted-7c2e-body";

struct SerializeCase {
  std::string_view name;
  std::string json;
};

const SerializeCase kSerializeCases[] = {
    {"EmptyObject", "{}"},
    {"Scalars", R"({"s":"text","i":-5,"u":18446744073709551615,"d":1.5,"b":true,"n":null})"},
    {"Escapes", R"({"quote\"":"line\nbreak\ttab\u0001 and \u00e9 and \\"})"},
    {"Nested", R"([[{"a":[1,[2,{"b":{}}]]}],[]])"},
    {"LongerThanOnePiece",
     "[\"" + std::string(5000, 'y') + "\",\"" + std::string(300, 'z') + "\"]"},
};

class AppendJson : public ::testing::TestWithParam<SerializeCase> {};

TEST_P(AppendJson, WritesWhatSerializeWrites) {
  const boost::json::value value = boost::json::parse(GetParam().json);
  SecretText text("prefix ");
  appendJson(text, value);
  EXPECT_EQ(text.reveal(), "prefix " + boost::json::serialize(value));
  EXPECT_EQ(secretJson(value).reveal(), boost::json::serialize(value));
  if (value.is_object()) {
    SecretText object;
    appendJson(object, value.get_object());
    EXPECT_EQ(object.reveal(), boost::json::serialize(value));
  }
  if (value.is_array()) {
    SecretText array;
    appendJson(array, value.get_array());
    EXPECT_EQ(array.reveal(), boost::json::serialize(value));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendJson, ::testing::ValuesIn(kSerializeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(AppendJson, AStringIsQuotedAndEscaped) {
  SecretText text;
  appendJson(text, std::string_view("say \"hi\"\n"));
  EXPECT_EQ(text.reveal(), R"("say \"hi\"\n")");
}

TEST(FreedMemoryWatch, SeesWhatSerializeLeavesBehind) {
  // The watch itself: the text serialize returns is freed unwiped.
  const FreedMemoryWatch watch(kSecret);
  {
    WipingJsonMemory memory;
    boost::json::object object(memory.storage());
    object["body"] = std::string(kSecret) + std::string(2000, 'x');
    const std::string text = boost::json::serialize(object);
  }
  EXPECT_GT(watch.copiesFreed(), 0u);
}

TEST(SecretJson, ADocumentInWipingMemoryWrittenAsSecretTextLeavesNoCopy) {
  const FreedMemoryWatch watch(kSecret);
  {
    WipingJsonMemory memory;
    boost::json::object object(memory.storage());
    // Larger than the memory's own buffer, so blocks of the heap hold it too.
    for (int i = 0; i < 20; ++i) {
      boost::json::string& body = object["body" + std::to_string(i)].emplace_string();
      body = kSecret;
      body.append(200, 'x');
    }
    SecretText text;
    appendJson(text, object);
    EXPECT_NE(text.reveal().find(kSecret), std::string_view::npos);
  }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

TEST(WipingJsonMemory, ParsedSecretsAreWipedWhenTheDocumentGoes) {
  const std::string json = R"({"key":")" + std::string(kSecret) + std::string(1500, 'k') + "\"}";
  const FreedMemoryWatch watch(kSecret);
  {
    WipingJsonMemory memory;
    const boost::json::value value = boost::json::parse(json, memory.storage());
    EXPECT_TRUE(value.at("key").as_string().starts_with(kSecret));
  }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

}  // namespace
}  // namespace norvo::platform
