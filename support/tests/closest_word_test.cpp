#include "norvo/support/closest_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo::support {
namespace {

const std::vector<std::string> kCommands = {"device", "seal",      "open",      "action",
                                            "route",  "thread-id", "categories"};
const std::vector<std::string> kOptions = {"--key-id", "--key-file", "--keychain",
                                           "--access-group"};

struct ClosestCase {
  std::string_view name;
  std::string_view given;
  const std::vector<std::string>* known;
  std::optional<std::string_view> closest;
};

const ClosestCase kClosestCases[] = {
    {"Swapped", "sael", &kCommands, "seal"},
    {"LetterMissing", "rout", &kCommands, "route"},
    {"LetterExtra", "openn", &kCommands, "open"},
    {"Exact", "device", &kCommands, "device"},
    {"LongWordThreeWrong", "catagorys", &kCommands, "categories"},
    {"ShortWordThreeWrong", "sxyz", &kCommands, std::nullopt},
    {"NothingNear", "frob", &kCommands, std::nullopt},
    {"OptionLetterExtra", "--key-idd", &kOptions, "--key-id"},
    {"OptionLettersMissing", "--acess-grup", &kOptions, "--access-group"},
    {"NothingKnown", "seal", nullptr, std::nullopt},
};

class ClosestWord : public ::testing::TestWithParam<ClosestCase> {};

TEST_P(ClosestWord, SuggestsOnlyANearWord) {
  const std::vector<std::string> none;
  const auto& known = GetParam().known != nullptr ? *GetParam().known : none;
  const auto closest = closestWord(GetParam().given, known);
  EXPECT_EQ(closest,
            GetParam().closest ? std::optional<std::string>(*GetParam().closest) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Words, ClosestWord, ::testing::ValuesIn(kClosestCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(EditDistance, CountsInsertionsDeletionsAndReplacements) {
  EXPECT_EQ(editDistance("", ""), 0u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("abc", ""), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("seal", "sael"), 2u);
}

}  // namespace
}  // namespace norvo::support
