// How options are read: "--name=" as the empty value, global options on either side of the
// command, the key on standard input with "--key-file -", and how much standard input is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/thread_id.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, 'k');

std::string base64Of(std::string_view bytes) {
  return platform::base64Encode(platform::bytesOf(bytes));
}

std::string threadIdOf(std::string_view slug, std::string_view key) {
  return PushThreadID::compute(slug, platform::SymmetricKey(platform::bytesOf(key))) + "\n";
}

class CliOptionsTest : public CliTest {};

TEST_F(CliOptionsTest, EmptyTokenLeavesGenerateAnOption) {
  const fs::path keyFile = cli.dir() / "new.key";
  const RunResult added = cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1",
                               "--token=", "--generate", "--key-file", keyFile.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(text(added.json().at("token")), "");
  ASSERT_TRUE(fs::exists(keyFile));
  std::ifstream file(keyFile);
  std::string keyText{std::istreambuf_iterator<char>(file), {}};
  keyText.pop_back();
  const RunResult shown = cli({"device", "show", std::string(kOrigin), "--show-key"});
  EXPECT_EQ(text(shown.json().at("key")), keyText);
}

TEST_F(CliOptionsTest, EmptySlugLeavesKeyFileAnOption) {
  const std::string keyFile = cli.keyFile("k.key", kKey);
  const RunResult id = cli({"thread-id", "--slug=", "--key-file", keyFile});
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(id.out, threadIdOf("", kKey));
}

TEST_F(CliOptionsTest, ValueWithAnEqualsSignIsTakenWhole) {
  const std::string keyFile = cli.keyFile("k.key", kKey);
  const RunResult id = cli({"thread-id", "--slug=a=b", "--key-file=" + keyFile});
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(id.out, threadIdOf("a=b", kKey));
}

TEST_F(CliOptionsTest, GlobalOptionsAfterTheCommand) {
  const std::string keyFile = registerDevice("mac-1", kOrigin, "k1", kKey);
  const std::string payload = seal(sampleMessage(), "k1", keyFile);

  const RunResult listed = run(binary(), {"device", "list", "--keychain", cli.keychain()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(listed.json().as_array().size(), 1u);
  EXPECT_EQ(text(listed.json().at(0).at("id")), "mac-1");

  const RunResult opened = run(
      binary(), {"open", "--now", std::string(kFreshNow), "--keychain=" + cli.keychain()}, payload);
  EXPECT_EQ(opened.status, 0) << opened.err;

  // Another access group, given after the command, finds nothing of the default one.
  const RunResult otherGroup = run(
      binary(), {"device", "list", "--access-group", "other.group", "--keychain", cli.keychain()});
  ASSERT_EQ(otherGroup.status, 0) << otherGroup.err;
  EXPECT_EQ(otherGroup.json().as_array().size(), 0u);
}

TEST_F(CliOptionsTest, KeyFromStandardInput) {
  const std::string keyFile = cli.keyFile("k.key", kKey);
  const RunResult fromFile = cli({"thread-id", "--slug", "launch", "--key-file", keyFile});
  const RunResult fromInput =
      cli({"thread-id", "--slug", "launch", "--key-file", "-"}, base64Of(kKey) + "\n");
  ASSERT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_EQ(fromInput.out, fromFile.out);

  const RunResult added =
      cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1", "--key-file", "-"},
          base64Of(kKey));
  ASSERT_EQ(added.status, 0) << added.err;
  const RunResult opened =
      cli({"open", "--now", std::string(kFreshNow)}, seal(sampleMessage(), "k1", keyFile));
  EXPECT_EQ(opened.status, 0) << opened.err;
}

TEST_F(CliOptionsTest, KeyFromStandardInputMustBeAKey) {
  for (const std::string& input :
       {std::string(), std::string("not a key\n"), std::string(5000, 'A')}) {
    const RunResult id = cli({"thread-id", "--slug", "launch", "--key-file", "-"}, input);
    EXPECT_EQ(id.status, 2) << input.size();
    EXPECT_EQ(id.out, "");
    EXPECT_NE(id.err.find("standard input"), std::string::npos) << id.err;
  }
}

TEST_F(CliOptionsTest, PayloadOfExactlyTheLimitIsRead) {
  const std::string keyFile = registerDevice("mac-1", kOrigin, "k1", kKey);
  std::string payload = seal(sampleMessage(), "k1", keyFile);
  payload.append(64 * 1024 - payload.size(), ' ');
  const RunResult opened = cli({"open", "--now", std::string(kFreshNow)}, payload);
  EXPECT_EQ(opened.status, 0) << opened.err;
  // A line of the longest length the extension takes, ended as seal ends its output.
  const RunResult openedLine = cli({"open", "--now", std::string(kFreshNow)}, payload + "\n");
  EXPECT_EQ(openedLine.status, 0) << openedLine.err;
}

struct AfterDashesCase {
  std::string_view name;
  std::vector<std::string> args;  // "{other}" stands for another keychain, "{key}" a key file
  int status;
  std::string_view errorHas;
};

const AfterDashesCase kAfterDashesCases[] = {
    {"GlobalOptionAfterDashes",
     {"device", "list", "--", "--keychain={other}"},
     2,
     "unexpected argument \"--keychain={other}\" for norvo-push device list"},
    {"SeparateGlobalOptionAfterDashes",
     {"device", "list", "--", "--keychain", "{other}"},
     2,
     "unexpected argument \"--keychain\""},
    {"CommandOptionAfterDashes",
     {"thread-id", "--slug", "s", "--", "--key-file", "{key}"},
     2,
     "unexpected argument \"--key-file\" for norvo-push thread-id"},
    {"OptionAfterDashesAfterTheOperand",
     {"device", "show", std::string(kOrigin), "--", "--keychain={other}"},
     2,
     "unexpected argument \"--keychain={other}\""},
    {"OperandAfterDashes", {"device", "show", "--", std::string(kOrigin)}, 0, ""},
    {"StrayWordWithoutDashes", {"device", "list", "extra"}, 2, "unexpected argument \"extra\""},
};

class CliAfterDashesTest : public CliTest, public ::testing::WithParamInterface<AfterDashesCase> {};

// After "--" nothing is an option: not a global one handed up to the tool, not the command's.
TEST_P(CliAfterDashesTest, NothingAfterDashesIsAnOption) {
  registerDevice("mac-1", kOrigin, "k1", kKey);
  const std::string other = (cli.dir() / "other.db").string();
  const std::string keyFile = cli.keyFile("k.key", kKey);
  const auto substitute = [&](std::string text) {
    for (const auto& [mark, value] :
         {std::pair{std::string("{other}"), other}, std::pair{std::string("{key}"), keyFile}})
      if (const auto at = text.find(mark); at != std::string::npos)
        text.replace(at, mark.size(), value);
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg));

  const RunResult result = cli(args);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_NE(result.err.find(substitute(std::string(GetParam().errorHas))), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(other)) << "the other keychain was never opened";
  if (GetParam().status == 0) {
    EXPECT_EQ(text(result.json().at("id")), "mac-1");
    return;
  }
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, CliAfterDashesTest, ::testing::ValuesIn(kAfterDashesCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Unknown members are ignored whatever they hold: a message to seal may nest them deeper than
// the parser's default of 32 levels. (Sealing writes the message's own form, without them.)
TEST_F(CliOptionsTest, MessageWithDeeplyNestedUnknownMembersSealsAndOpens) {
  const std::string keyFile = registerDevice("mac-1", kOrigin, "k1", kKey);
  std::string message = sampleMessage().toJson();
  message.pop_back();
  message += ",\"extra\":" + std::string(100, '[') + std::string(100, ']') + "}";
  const RunResult sealed = cli({"seal", "--key-id", "k1", "--key-file", keyFile}, message);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const RunResult opened = cli({"open", "--now", std::string(kFreshNow)}, sealed.out);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(text(opened.json().at("content").at("title")), sampleMessage().title);
}

}  // namespace
}  // namespace norvo::cli::testing
