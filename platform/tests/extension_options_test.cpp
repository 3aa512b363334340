#include "norvo/platform/extension_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::platform {
namespace {

// What the arguments ask the program to do.
enum class Asked { run, help, version };

struct ArgumentsCase {
  std::string_view name;
  std::vector<std::string> arguments;
  std::optional<double> timeBudget;  // none: a usage error
  Asked asked = Asked::run;
};

// Shown in test output by its name.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

const ArgumentsCase kArgumentsCases[] = {
    {"NoneGivesDefault", {}, 30.0},
    {"Seconds", {"--time-budget", "5"}, 5.0},
    {"Fraction", {"--time-budget", "0.05"}, 0.05},
    {"EqualsForm", {"--time-budget=2.5"}, 2.5},
    {"Exponent", {"--time-budget", "1e-1"}, 0.1},
    {"MissingValue", {"--time-budget"}, std::nullopt},
    {"EmptyValue", {"--time-budget="}, std::nullopt},
    {"NotANumber", {"--time-budget", "soon"}, std::nullopt},
    {"TrailingUnit", {"--time-budget", "5s"}, std::nullopt},
    {"Zero", {"--time-budget", "0"}, std::nullopt},
    {"Negative", {"--time-budget", "-1"}, std::nullopt},
    {"Infinite", {"--time-budget", "inf"}, std::nullopt},
    {"NotANumberLiteral", {"--time-budget", "nan"}, std::nullopt},
    {"BeyondADay", {"--time-budget", "1e12"}, std::nullopt},
    {"UnknownOption", {"--verbose"}, std::nullopt},
    {"Positional", {"payloads.txt"}, std::nullopt},
    {"Help", {"--help"}, 30.0, Asked::help},
    {"ShortHelp", {"-h"}, 30.0, Asked::help},
    {"HelpStillChecksTheRest", {"--help", "--verbose"}, std::nullopt},
    {"Version", {"--version"}, 30.0, Asked::version},
    {"VersionBeforeHelp", {"--help", "--version"}, 30.0, Asked::version},
    // The version is answered whatever else the line holds, as the program always has.
    {"VersionBesideAnUnknownOption", {"--verbose", "--version"}, 30.0, Asked::version},
    {"VersionWhereABudgetWasDue", {"--time-budget", "--version"}, 30.0, Asked::version},
    {"VersionIgnoresTheBudget", {"--time-budget", "5", "--version"}, 30.0, Asked::version},
};

class ExtensionArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ExtensionArguments, AreReadOrRefused) {
  const ArgumentsCase& c = GetParam();
  std::vector<std::string> storage = {"NorvoMacNotificationService"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto options = parseExtensionArguments(static_cast<int>(storage.size()), argv.data());
  ASSERT_EQ(options.has_value(), c.timeBudget.has_value());
  if (options) {
    EXPECT_DOUBLE_EQ(options->timeBudget.count(), *c.timeBudget);
    EXPECT_EQ(options->help, c.asked == Asked::help);
    EXPECT_EQ(options->version, c.asked == Asked::version);
  } else {
    EXPECT_FALSE(options.error().empty());
    EXPECT_EQ(options.error().find('\n'), std::string::npos);  // one line
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionArguments, ::testing::ValuesIn(kArgumentsCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::platform
