// Usage errors and bad input: exit status 2 with one clear line on standard error; nothing to
// show: status 1. And --help on every command, with an example and the exit statuses.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace norvo::cli::testing {
namespace {

struct FailureCase {
  std::string_view name;
  std::vector<std::string> args;  // "{key}" stands for a valid 256-bit key file
  std::string input;
  int status;
  std::string_view errorHas;
};

const FailureCase kFailureCases[] = {
    {"UnknownCommand", {"frob"}, "", 2, "unknown command \"frob\""},
    {"UnknownDeviceCommand", {"device", "frob"}, "", 2, "unknown command \"frob\""},
    {"NoCommand", {}, "", 2, "no command given"},
    {"DeviceWithoutCommand", {"device"}, "", 2, "device needs a command"},
    {"UnknownOption", {"open", "--bogus"}, "{}", 2, "--bogus"},
    {"MissingRequiredOption", {"action"}, "{}", 2, "--identifier is required"},
    {"PayloadNotJson", {"open"}, "{\"aps\":", 2, "standard input is not JSON"},
    {"PayloadEmpty", {"open"}, " \n", 2, "standard input is empty"},
    {"PayloadAnArray", {"route"}, "[{}]", 2, "not a JSON object"},
    {"PayloadTwoDocuments", {"open"}, "{} {}", 2, "standard input is not JSON"},
    {"MessageWithoutOrigin",
     {"seal", "--key-id", "k1", "--key-file", "{key}"},
     R"({"title":"t","body":"b"})",
     2,
     "not a message"},
    {"MessageWithTextualTime",
     {"seal", "--key-id", "k1", "--key-file", "{key}"},
     R"({"title":"t","body":"b","origin":"https://chat.example.com","at":"1700000000"})",
     2,
     "not a message"},
    {"EmptyKeyIdentifier",
     {"seal", "--key-id", "", "--key-file", "{key}"},
     R"({"title":"t","body":"b","origin":"https://chat.example.com"})",
     2,
     "--key-id must not be empty"},
    {"NonceNotBase64",
     {"seal", "--key-id", "k1", "--key-file", "{key}", "--nonce-base64", "not base64"},
     R"({"title":"t","body":"b","origin":"https://chat.example.com"})",
     2,
     "--nonce-base64"},
    {"NowNotANumber", {"route", "--now", "soon"}, "{}", 2, "--now"},
    {"NowWithExponent", {"route", "--now", "1.7e9"}, "{}", 2, "--now"},
    {"NowOutOfRange", {"open", "--now", "99999999999999"}, "{}", 2, "--now"},
    {"KeyFileMissing",
     {"thread-id", "--slug", "s", "--key-file", "/nonexistent/key"},
     "",
     2,
     "cannot read key file"},
    {"OriginNotAServerUrl",
     {"device", "add", "--origin", "chat.example.com", "--key-id", "k1", "--key-file", "{key}"},
     "",
     2,
     "not a server URL"},
    {"NoSuchDevice", {"device", "show", "https://nowhere.example.com"}, "", 1, "no device"},
    {"NoRouteForAnUnsealedPayload", {"route"}, "{}", 1, "no route"},
    {"NoRequestForAnUnknownAction",
     {"action", "--identifier", "norvo.frob"},
     "{}",
     1,
     "no action request"},
};

class CliFailureTest : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailureTest, ExitsWithItsStatusAndOneLine) {
  const FailureCase& param = GetParam();
  const std::string keyFile = cli.keyFile("k.key", std::string(32, 'k'));
  std::vector<std::string> args = param.args;
  for (std::string& arg : args)
    if (arg == "{key}") arg = keyFile;

  const RunResult result = cli(args, param.input);
  EXPECT_EQ(result.status, param.status) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("norvo-push: ")) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  EXPECT_NE(result.err.find(param.errorHas), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Failures, CliFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct HelpCase {
  std::string_view name;
  std::vector<std::string> command;
};

const HelpCase kHelpCases[] = {
    {"Tool", {}},
    {"Device", {"device"}},
    {"DeviceAdd", {"device", "add"}},
    {"DeviceList", {"device", "list"}},
    {"DeviceShow", {"device", "show"}},
    {"DeviceRemove", {"device", "remove"}},
    {"Seal", {"seal"}},
    {"Open", {"open"}},
    {"Action", {"action"}},
    {"Route", {"route"}},
    {"ThreadId", {"thread-id"}},
    {"Categories", {"categories"}},
};

class CliHelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CliHelpTest, HelpShowsAnExampleAndTheExitStatuses) {
  std::vector<std::string> args = GetParam().command;
  args.push_back("--help");
  const RunResult help = run(binary(), args);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  const auto example = help.out.find("Example:\n");
  ASSERT_NE(example, std::string::npos) << help.out;
  EXPECT_NE(help.out.find("norvo-push ", example), std::string::npos) << help.out;
  for (std::string_view status : {"Exit status:", "  0  ", "  1  ", "  2  ", "  3  ", "  4  "})
    EXPECT_NE(help.out.find(status), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(Commands, CliHelpTest, ::testing::ValuesIn(kHelpCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace norvo::cli::testing
