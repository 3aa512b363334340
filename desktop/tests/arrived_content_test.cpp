// The content shown when the extension gives none is the payload as it arrived, by the
// runtime's rule; a line that is no JSON object has none.

#include "norvo/desktop/arrived_content.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace norvo::desktop {
namespace {

TEST(ArrivedContentTest, IsThePayloadsAlertWithThePayloadAsUserInfo) {
  const std::string line =
      R"({"aps":{"alert":{"title":"Clear title","subtitle":"Sub","body":"Clear body"},)"
      R"("mutable-content":1,"category":"norvo.message","thread-id":"t-1","badge":3},)"
      R"("envelope":"sealed"})";
  const auto content = contentAsArrived(line);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->title, "Clear title");
  EXPECT_EQ(content->subtitle, "Sub");
  EXPECT_EQ(content->body, "Clear body");
  EXPECT_EQ(content->categoryIdentifier, "norvo.message");
  EXPECT_EQ(content->threadIdentifier, "t-1");
  EXPECT_EQ(content->badge, 3);
  EXPECT_EQ(boost::json::value(content->userInfo), boost::json::parse(line));
}

TEST(ArrivedContentTest, AnAlertTextIsTheBody) {
  const auto content = contentAsArrived(R"({"aps":{"alert":"Just text"}})");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->title, "");
  EXPECT_EQ(content->body, "Just text");
}

struct RefusedCase {
  std::string_view name;
  std::string_view line;
};

const RefusedCase kRefusedCases[] = {
    {"Empty", ""},       {"NotJson", "not json"},    {"CutShort", R"({"aps":{"alert":"x"})"},
    {"Array", "[1, 2]"}, {"Text", R"("a payload")"},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, LineThatIsNoJsonObjectHasNoContent) {
  EXPECT_FALSE(contentAsArrived(GetParam().line).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::desktop
