// Key files: what is taken, what is refused and why. Keys never come on the command line,
// so the key file is the one door for them, and one that others can read is refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bytes.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

std::string base64Of(std::string_view bytes) {
  return platform::base64Encode(platform::bytesOf(bytes));
}

struct KeyFileCase {
  std::string_view name;
  std::string contents;
  fs::perms mode;
  int status;                 // of `seal` with this key file
  std::string_view errorHas;  // a part of the one error line, when refused
};

const KeyFileCase kKeyFileCases[] = {
    {"TrailingLineBreak", base64Of(std::string(32, 'k')) + "\n", kPrivate, 0, ""},
    {"NoLineBreak", base64Of(std::string(32, 'k')), kPrivate, 0, ""},
    {"CarriageReturnAndLineBreak", base64Of(std::string(32, 'k')) + "\r\n", kPrivate, 0, ""},
    {"ReadableByGroup", base64Of(std::string(32, 'k')) + "\n", kPrivate | fs::perms::group_read, 2,
     "accessible by group or others"},
    {"ReadableByOthers", base64Of(std::string(32, 'k')) + "\n", kPrivate | fs::perms::others_read,
     2, "accessible by group or others"},
    {"WritableByOthers", base64Of(std::string(32, 'k')) + "\n", kPrivate | fs::perms::others_write,
     2, "accessible by group or others"},
    {"NotBase64", "this is not a key\n", kPrivate, 2, "does not hold standard base64"},
    {"Base64WithInnerSpace", "AAAA AAAA\n", kPrivate, 2, "does not hold standard base64"},
    {"TwoLineBreaks", base64Of(std::string(32, 'k')) + "\n\n", kPrivate, 2,
     "does not hold standard base64"},
    {"Empty", "", kPrivate, 2, "does not hold standard base64"},
    {"KeyOf128Bits", base64Of(std::string(16, 'k')) + "\n", kPrivate, 2, "256-bit"},
};

class CliKeyFileRulesTest : public CliTest {};

class CliKeyFileTest : public CliTest, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(CliKeyFileTest, SealTakesOrRefusesTheKeyFile) {
  const KeyFileCase& param = GetParam();
  const fs::path keyFile = cli.dir() / "key";
  writeFile(keyFile, param.contents, param.mode);

  const RunResult sealed =
      cli({"seal", "--key-id", "k1", "--key-file", keyFile.string()}, sampleMessage().toJson());
  EXPECT_EQ(sealed.status, param.status) << sealed.err;
  if (param.status == 0) {
    EXPECT_TRUE(sealed.json().is_object());
    EXPECT_EQ(sealed.err, "");
  } else {
    EXPECT_EQ(sealed.out, "");
    EXPECT_TRUE(sealed.err.starts_with("norvo-push: ")) << sealed.err;
    EXPECT_EQ(sealed.err.find('\n'), sealed.err.size() - 1) << "one line: " << sealed.err;
    EXPECT_NE(sealed.err.find(param.errorHas), std::string::npos) << sealed.err;
    // Whatever the file held stays out of the error line.
    if (param.contents.size() > 4) {
      EXPECT_EQ(sealed.err.find(param.contents.substr(0, 8)), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, CliKeyFileTest, ::testing::ValuesIn(kKeyFileCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CliKeyFileRulesTest, MissingKeyFileIsAUsageError) {
  const RunResult sealed =
      cli({"seal", "--key-id", "k1", "--key-file", "/nonexistent/key"}, sampleMessage().toJson());
  EXPECT_EQ(sealed.status, 2);
  EXPECT_NE(sealed.err.find("cannot read key file /nonexistent/key"), std::string::npos)
      << sealed.err;
}

TEST_F(CliKeyFileRulesTest, AFolderIsNotAKeyFile) {
  fs::create_directory(cli.dir() / "folder");
  fs::permissions(cli.dir() / "folder", fs::perms::owner_all);
  const RunResult sealed =
      cli({"seal", "--key-id", "k1", "--key-file", (cli.dir() / "folder").string()},
          sampleMessage().toJson());
  EXPECT_EQ(sealed.status, 2);
  EXPECT_NE(sealed.err.find("not a regular file"), std::string::npos) << sealed.err;
}

TEST_F(CliKeyFileRulesTest, DeviceAddRefusesAKeyFileOthersCanRead) {
  const fs::path keyFile = cli.dir() / "key";
  writeFile(keyFile, base64Of(std::string(32, 'k')) + "\n", kPrivate | fs::perms::others_read);
  const RunResult added = cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1",
                               "--key-file", keyFile.string()});
  EXPECT_EQ(added.status, 2);
  EXPECT_EQ(cli({"device", "list"}).json().as_array().size(), 0u);
}

TEST_F(CliKeyFileRulesTest, ThreadIdTakesAKeyOfAnyLength) {
  // HMAC takes any key; only the AES commands hold keys to 256 bits.
  const std::string keyFile = cli.keyFile("short.key", std::string(5, 's'));
  const RunResult id = cli({"thread-id", "--slug", "launch", "--key-file", keyFile});
  EXPECT_EQ(id.status, 0) << id.err;
}

}  // namespace
}  // namespace norvo::cli::testing
