// Which distributor the connector registers with: bus name shapes, and the one among many.

#include "norvo/desktop/distributor_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace norvo::desktop {
namespace {

struct NameCase {
  std::string_view name;
  std::string_view busName;
  bool wellKnown;
  bool distributor;
};

const NameCase kNames[] = {
    {"distributor", "org.unifiedpush.Distributor.example", true, true},
    {"distributorWithDashAndDigits", "org.unifiedpush.Distributor.up-2_b", true, true},
    {"prefixOnly", "org.unifiedpush.Distributor.", false, false},
    {"prefixWithoutDot", "org.unifiedpush.Distributor", true, false},
    {"otherApplication", "com.norvolabs.norvo.Notify", true, false},
    {"uniqueName", ":1.42", false, false},
    {"oneElement", "norvo", false, false},
    {"emptyElement", "org..example", false, false},
    {"elementStartsWithDigit", "org.unifiedpush.Distributor.2up", false, false},
    {"space", "org.unifiedpush.Distributor.my up", false, false},
    {"empty", "", false, false},
    {"tooLong", "", false, false},  // filled below: 256 characters
};

class BusNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(BusNameTest, ShapeDecidesWhatIsABusNameAndADistributor) {
  std::string busName(GetParam().busName);
  if (GetParam().name == "tooLong")
    busName = "org.unifiedpush.Distributor." + std::string(228, 'a');
  EXPECT_EQ(isWellKnownBusName(busName), GetParam().wellKnown);
  EXPECT_EQ(isDistributorName(busName), GetParam().distributor);
}

INSTANTIATE_TEST_SUITE_P(Names, BusNameTest, ::testing::ValuesIn(kNames),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct ChoiceCase {
  std::string_view name;
  std::vector<std::string> onBus;
  std::string_view wanted;
  std::expected<std::string, DistributorChoiceProblem> chosen;
};

const std::string kA = "org.unifiedpush.Distributor.a";
const std::string kB = "org.unifiedpush.Distributor.b";

const ChoiceCase kChoices[] = {
    {"theOneThereIs", {"org.freedesktop.DBus", ":1.7", kA}, "", kA},
    {"noneAmongOthers",
     {"org.freedesktop.DBus", "org.freedesktop.Notifications"},
     "",
     std::unexpected(DistributorChoiceProblem::none)},
    {"severalWithoutAChoice", {kA, kB}, "", std::unexpected(DistributorChoiceProblem::several)},
    {"theWantedOneAmongSeveral", {kA, kB}, kB, kB},
    {"theWantedOneIsNotThere", {kA}, kB, std::unexpected(DistributorChoiceProblem::none)},
};

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, ChoosesTheWantedOrTheOnlyDistributor) {
  EXPECT_EQ(chooseDistributor(GetParam().onBus, GetParam().wanted), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(Choices, ChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::desktop
