// Usage errors and bad input: exit status 2 with one clear line on standard error; nothing to
// show: status 1. And --help on every command, with an example and the exit statuses.

#include <gtest/gtest.h>

#include <algorithm>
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
    {"MisspeltCommand", {"sael"}, "", 2, "unknown command \"sael\"; did you mean \"seal\"?"},
    {"MisspeltDeviceCommand",
     {"device", "lsit"},
     "",
     2,
     "unknown command \"lsit\" for norvo-push device; did you mean \"list\"?"},
    {"NoCommand", {}, "", 2, "no command given"},
    {"DeviceWithoutCommand", {"device"}, "", 2, "device needs a command"},
    {"UnknownOption", {"open", "--bogus"}, "{}", 2, "--bogus"},
    {"MissingRequiredOption", {"action"}, "{}", 2, "--identifier is required"},
    // A misspelt option is named as unknown, with the closest known one, even when it
    // leaves a required option out.
    {"MisspeltRequiredOption",
     {"seal", "--key-idd", "k1", "--key-file", "{key}"},
     "{}",
     2,
     "unknown option --key-idd for norvo-push seal; did you mean --key-id?"},
    {"MisspeltDeviceOption",
     {"device", "add", "--orign", "https://chat.example.com", "--key-id", "k1", "--key-file",
      "{key}"},
     "",
     2,
     "unknown option --orign for norvo-push device add; did you mean --origin?"},
    {"MisspeltGlobalOptionAfterTheCommand",
     {"device", "list", "--acess-group", "g"},
     "",
     2,
     "did you mean --access-group?"},
    {"UnknownOptionLikeNoOther",
     {"route", "--frobnicate"},
     "{}",
     2,
     "unknown option --frobnicate for norvo-push route (see norvo-push route --help)"},
    // "--slug=" is the empty value: the next option stays an option.
    {"EmptyValueLeavesTheNextOptionAlone",
     {"device", "add", "--origin=", "--key-id", "k1", "--key-file", "{key}"},
     "",
     2,
     "--origin \"\" is not a server URL"},
    {"KeyIdentifierNotTextForDevice",
     {"device", "add", "--origin", "https://chat.example.com", "--key-id", "k\xff", "--key-file",
      "{key}"},
     "",
     2,
     "--key-id is not valid UTF-8 text"},
    {"TokenNotText",
     {"device", "add", "--origin", "https://chat.example.com", "--key-id", "k1", "--token",
      "\xc0\xaf", "--key-file", "{key}"},
     "",
     2,
     "--token is not valid UTF-8 text"},
    {"KeyIdentifierNotTextForSeal",
     {"seal", "--key-id", "\xed\xa0\x80", "--key-file", "{key}"},
     R"({"title":"t","body":"b","origin":"https://chat.example.com"})",
     2,
     "--key-id is not valid UTF-8 text"},
    {"WordsNotText",
     {"action", "--identifier", "norvo.reply", "--words", "ok\xff"},
     "{}",
     2,
     "--words is not valid UTF-8 text"},
    {"KeyFromStandardInputWhileSealing",
     {"seal", "--key-id", "k1", "--key-file", "-"},
     R"({"title":"t","body":"b","origin":"https://chat.example.com"})",
     2,
     "standard input is the message"},
    {"GeneratedKeyToStandardInput",
     {"device", "add", "--origin", "https://chat.example.com", "--key-id", "k1", "--generate",
      "--key-file", "-"},
     "",
     2,
     "--generate writes a new key file"},
    {"PayloadOneByteOverTheLimit",
     {"open"},
     std::string(64 * 1024 + 1, ' '),
     2,
     "standard input is larger than 64 KiB"},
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
    {"UnknownStore",
     {"--store", "kwallet", "device", "list"},
     "",
     2,
     "--store: kwallet not in {keychain,secret-service}"},
    {"MigrateWithoutDestination", {"device", "migrate"}, "", 2, "--to is required"},
    {"MigrateToAnUnknownStore",
     {"device", "migrate", "--to", "file"},
     "",
     2,
     "--to: file not in {keychain,secret-service}"},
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
  std::vector<int> statuses;  // the exit statuses the command can end with
};

const HelpCase kHelpCases[] = {
    {"Tool", {}, {0, 1, 2, 3, 4}},
    {"Device", {"device"}, {0, 1, 2, 3, 4}},
    {"DeviceAdd", {"device", "add"}, {0, 2, 3, 4}},
    {"DeviceList", {"device", "list"}, {0, 2, 3, 4}},
    {"DeviceShow", {"device", "show"}, {0, 1, 2, 3, 4}},
    {"DeviceRemove", {"device", "remove"}, {0, 2, 3, 4}},
    {"DeviceMigrate", {"device", "migrate"}, {0, 2, 3, 4}},
    {"DeviceSubscription", {"device", "subscription"}, {0, 1, 2, 3, 4}},
    {"Seal", {"seal"}, {0, 2, 4}},
    {"Open", {"open"}, {0, 1, 2, 4}},
    {"Action", {"action"}, {0, 1, 2, 4}},
    {"Route", {"route"}, {0, 1, 2, 4}},
    {"ThreadId", {"thread-id"}, {0, 2, 4}},
    {"Categories", {"categories"}, {0, 2, 4}},
};

class CliHelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CliHelpTest, HelpShowsAnExampleAndTheExitStatusesThatApply) {
  std::vector<std::string> args = GetParam().command;
  args.push_back("--help");
  const RunResult help = run(binary(), args);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  // The tool's own help has several, after the exit statuses, for its man page.
  const auto example = help.out.find(GetParam().command.empty() ? "Examples:\n" : "Example:\n");
  ASSERT_NE(example, std::string::npos) << help.out;
  EXPECT_NE(help.out.find("norvo-push ", example), std::string::npos) << help.out;
  const auto table = help.out.find("Exit status:\n");
  ASSERT_NE(table, std::string::npos) << help.out;
  const std::string statuses = help.out.substr(table);
  for (int status = 0; status <= 4; ++status) {
    const std::string line = "\n  " + std::to_string(status) + "  ";
    const bool applies = std::find(GetParam().statuses.begin(), GetParam().statuses.end(),
                                   status) != GetParam().statuses.end();
    EXPECT_EQ(statuses.find(line) != std::string::npos, applies) << status << "\n" << statuses;
  }
}

// Global options may come after the command, so its help lists them too; the tool's own help
// has them among its options.
TEST_P(CliHelpTest, HelpListsTheGlobalOptions) {
  std::vector<std::string> args = GetParam().command;
  args.push_back("--help");
  const RunResult help = run(binary(), args);
  ASSERT_EQ(help.status, 0) << help.err;
  const auto global =
      help.out.find(GetParam().command.empty() ? "Options:\n"
                                               : "Global options (before or after the command):\n");
  ASSERT_NE(global, std::string::npos) << help.out;
  const auto section = help.out.substr(global, help.out.find("\n\n", global) - global);
  EXPECT_NE(section.find("\n  --keychain "), std::string::npos) << section;
  EXPECT_NE(section.find("\n  --access-group "), std::string::npos) << section;
  const std::string usage = help.out.substr(help.out.find("Usage:"));
  EXPECT_EQ(usage.substr(0, usage.find('\n')).find("..."), std::string::npos)
      << "no hidden operand in the usage line: " << usage.substr(0, usage.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(Commands, CliHelpTest, ::testing::ValuesIn(kHelpCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// An empty keychain path would quietly mean the default keychain; it is refused wherever it
// is given. The environment names a scratch keychain, so a fault cannot touch the user's.
TEST(CliGlobalOptions, EmptyKeychainPathIsAUsageError) {
  const TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"NORVO_KEYCHAIN", (dir / "default.db").string()}};
  const std::vector<std::vector<std::string>> lines = {
      {"--keychain", "", "device", "list"},
      {"--keychain=", "device", "list"},
      {"device", "list", "--keychain", ""},
      {"device", "list", "--keychain="},
  };
  for (const auto& args : lines) {
    const RunResult result = run(binary(), args, "", env);
    EXPECT_EQ(result.status, 2) << args.size() << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("--keychain needs a file name"), std::string::npos) << result.err;
  }
}

// Reading stops at the limit: the tool neither holds nor waits for the rest of a stream that
// does not end.
TEST(CliStandardInput, AnEndlessStreamIsRefusedAtTheLimit) {
  const RunResult result =
      run("/bin/sh", {"-c", "head -c 1000000000 /dev/zero | \"$0\" open", binary()});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("standard input is larger than 64 KiB"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace norvo::cli::testing
