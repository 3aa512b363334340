#include "extension/payload_line.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "norvo/platform/payload_content.hpp"

namespace norvo::platform::detail {
namespace {

// A payload object of exactly `bytes` bytes, without "aps".
std::string objectOfLength(std::size_t bytes) {
  const std::string empty = R"({"pad":""})";
  return R"({"pad":")" + std::string(bytes - empty.size(), 'p') + R"("})";
}

// An object whose app key "x" holds arrays nested `depth` deep.
std::string nestedArrays(std::size_t depth) {
  return R"({"aps":{},"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

struct LineCase {
  std::string_view name;
  std::string (*text)();
  bool tooLong;                           // the reader dropped bytes beyond the limit
  std::optional<std::string_view> error;  // none: taken as a payload
  bool mutableContent = false;
};

// Shown in test output by its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const LineCase kLineCases[] = {
    {"Object", [] { return std::string(R"({"aps":{"alert":{"title":"T"}},"jam":[1]})"); }, false,
     std::nullopt},
    {"MutableContent", [] { return std::string(R"({"aps":{"mutable-content":1}})"); }, false,
     std::nullopt, /*mutableContent=*/true},
    {"AtTheLimit", [] { return objectOfLength(maxPayloadLineBytes); }, false, std::nullopt},
    {"CutByTheReader", [] { return std::string("{}"); }, /*tooLong=*/true, "line too long"},
    {"OverTheLimit", [] { return objectOfLength(maxPayloadLineBytes + 1); }, false,
     "line too long"},
    {"Empty", [] { return std::string(); }, false, "empty line"},
    {"Blank", [] { return std::string(" \t\r "); }, false, "empty line"},
    {"NotJson", [] { return std::string("this is not json"); }, false, "not JSON"},
    {"InvalidUtf8", [] { return std::string("{\"aps\":{\"alert\":\"\xff\"}}"); }, false,
     "not JSON"},
    {"NulByte", [] { return std::string("{\"aps\":{}}\0x", 12); }, false, "not JSON"},
    {"NestedAsDeepAsAPayloadAllows", [] { return nestedArrays(2000); }, false, std::nullopt},
    {"NestedWithoutEnd", [] { return nestedArrays(20000); }, false, "not JSON"},
    {"Array", [] { return std::string(R"([{"aps":{}}])"); }, false, "not a JSON object"},
    {"Number", [] { return std::string("1"); }, false, "not a JSON object"},
    {"NumberBeyondDouble", [] { return std::string(R"({"aps":{"relevance-score":2e308}})"); },
     false, "number out of range"},
    {"NumberBeyondDoubleInAppKey", [] { return std::string(R"({"aps":{},"x":[{"y":-1e999}]})"); },
     false, "number out of range"},
};

class PayloadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PayloadLine, IsTakenOrAnsweredWithItsErrorLine) {
  const LineCase& c = GetParam();
  const std::string text = c.text();
  auto read = readPayloadLine({.text = text, .tooLong = c.tooLong});

  ASSERT_EQ(read.has_value(), !c.error.has_value());
  if (c.error) {
    EXPECT_TRUE(read.error().isError);
    EXPECT_EQ(read.error().text, boost::json::serialize(boost::json::object{{"error", *c.error}}));
    return;
  }
  EXPECT_EQ(read->mutableContent, c.mutableContent);
  boost::json::parse_options deep;
  deep.max_depth = 4096;
  EXPECT_EQ(read->content, contentFromPayload(boost::json::parse(text, {}, deep).as_object()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PayloadLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PayloadLineReply, OfAContentIsItsJsonForm) {
  const auto read = readPayloadLine({.text = R"({"aps":{"alert":{"title":"T","body":"B"}}})"});
  ASSERT_TRUE(read.has_value());
  const Reply reply = contentReply(read->content);
  EXPECT_FALSE(reply.isError);
  EXPECT_EQ(NotificationContent::fromJson(boost::json::parse(reply.text)), read->content);
}

TEST(PayloadLineReply, OfAFailedLineIsAnErrorLine) {
  const Reply reply = failedLineReply();
  EXPECT_TRUE(reply.isError);
  const boost::json::value shown = boost::json::parse(reply.text);
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.as_object().size(), 1u);
  EXPECT_TRUE(shown.at("error").is_string());
}

}  // namespace
}  // namespace norvo::platform::detail
