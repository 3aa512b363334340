#include "norvo/support/nearest_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo::support {
namespace {

struct DistanceCase {
  std::string_view name;
  std::string_view a;
  std::string_view b;
  std::size_t distance;
};

constexpr DistanceCase kDistanceCases[] = {
    {"Same", "--bundle", "--bundle", 0},
    {"BothEmpty", "", "", 0},
    {"FromEmpty", "", "abc", 3},
    {"OneSubstituted", "--input", "--inpat", 1},
    {"OneMissing", "--input", "--inut", 1},
    {"OneExtra", "--input", "--inputt", 1},
    {"TwoSwapped", "--time-budget", "--time-budgte", 2},
    {"Unrelated", "abc", "xyz", 3},
};

class EditDistanceTest : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(EditDistanceTest, CountsTheSingleLetterEditsEitherWay) {
  const DistanceCase& c = GetParam();
  EXPECT_EQ(editDistance(c.a, c.b), c.distance);
  EXPECT_EQ(editDistance(c.b, c.a), c.distance);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditDistanceTest, ::testing::ValuesIn(kDistanceCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct NearestCase {
  std::string_view name;
  std::string_view given;
  std::optional<std::string_view> nearest;
};

constexpr NearestCase kNearestCases[] = {
    {"Misspelt", "--on-responce", "--on-response"},
    {"LettersSwapped", "--time-budgte", "--time-budget"},
    {"ClosestOfSeveral", "--inpt", "--input"},
    {"TooFarFromAny", "--frobnicate", std::nullopt},
    {"ShortAndFar", "-x", std::nullopt},
    {"FirstOfEquallyClose", "--aa", "--ab"},
};

class NearestWordTest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestWordTest, SuggestsOnlyAWordAFewLettersOff) {
  const std::vector<std::string> known = {"--bundle",      "--input", "--on-response",
                                          "--time-budget", "--ab",    "--ac"};
  const NearestCase& c = GetParam();
  const auto nearest = nearestWord(c.given, known);
  ASSERT_EQ(nearest.has_value(), c.nearest.has_value()) << nearest.value_or("");
  if (c.nearest) {
    EXPECT_EQ(*nearest, *c.nearest);
  }
}

TEST(NearestWordTest, NothingKnownSuggestsNothing) {
  EXPECT_EQ(nearestWord("--input", {}), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, NearestWordTest, ::testing::ValuesIn(kNearestCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::support
