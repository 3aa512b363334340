// device add | list | show | remove against a temporary keychain.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bytes.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');

std::string base64Of(std::string_view bytes) {
  return platform::base64Encode(platform::bytesOf(bytes));
}

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class CliDeviceTest : public CliTest {};

TEST_F(CliDeviceTest, AddPrintsTheDeviceWithoutItsKey) {
  const std::string keyFile = cli.keyFile("k1.key", kKey);
  const RunResult added = cli({"device", "add", "--id", "mac-1", "--origin", std::string(kOrigin),
                               "--key-id", "k1", "--key-file", keyFile, "--token", "t-1"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.json(),
            (boost::json::object{
                {"id", "mac-1"}, {"keyID", "k1"}, {"origin", kOrigin}, {"token", "t-1"}}));
  EXPECT_EQ(added.out.find(base64Of(kKey)), std::string::npos);
}

TEST_F(CliDeviceTest, AddWithoutIdGivesARandomUuid) {
  const std::string keyFile = cli.keyFile("k1.key", kKey);
  const RunResult first = cli({"device", "add", "--origin", "https://a.example.com", "--key-id",
                               "k1", "--key-file", keyFile});
  const RunResult second = cli({"device", "add", "--origin", "https://b.example.com", "--key-id",
                                "k1", "--key-file", keyFile});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string id = text(first.json().at("id"));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(id, text(second.json().at("id")));
}

TEST_F(CliDeviceTest, ListShowAndRemove) {
  registerDevice("mac-a", "https://a.example.com", "k1", kKey);
  registerDevice("mac-b", "https://b.example.com", "k1", kOtherKey);
  registerDevice("mac-c", "https://c.example.com", "k2", kKey);

  const RunResult all = cli({"device", "list"});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(all.json().as_array().size(), 3u);
  EXPECT_EQ(all.out.find("\"key\""), std::string::npos);

  const RunResult k1 = cli({"device", "list", "--key-id", "k1", "--show-key"});
  ASSERT_EQ(k1.status, 0) << k1.err;
  const boost::json::value k1Devices = k1.json();
  ASSERT_EQ(k1Devices.as_array().size(), 2u);
  for (const auto& device : k1Devices.as_array()) {
    EXPECT_EQ(device.at("keyID"), "k1");
    const std::string key = text(device.at("key"));
    EXPECT_TRUE(key == base64Of(kKey) || key == base64Of(kOtherKey));
  }

  const RunResult shown = cli({"device", "show", "https://b.example.com", "--show-key"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.json().at("id"), "mac-b");
  EXPECT_EQ(text(shown.json().at("key")), base64Of(kOtherKey));

  EXPECT_EQ(cli({"device", "remove", "https://b.example.com"}).status, 0);
  const RunResult gone = cli({"device", "show", "https://b.example.com"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(cli({"device", "list"}).json().as_array().size(), 2u);
  // Removing what is not there is not an error.
  EXPECT_EQ(cli({"device", "remove", "https://b.example.com"}).status, 0);
}

TEST_F(CliDeviceTest, AddReplacesTheDeviceOfTheSameOrigin) {
  registerDevice("mac-1", std::string(kOrigin), "k1", kKey);
  registerDevice("mac-2", std::string(kOrigin), "k2", kOtherKey);

  const auto devices = cli({"device", "list"}).json().as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("id"), "mac-2");
  EXPECT_EQ(devices[0].at("keyID"), "k2");
}

TEST_F(CliDeviceTest, GenerateWritesAPrivateKeyFileAndSavesTheSameKey) {
  const mode_t previous = ::umask(0);  // the file must be 0600 whatever the umask
  const fs::path keyFile = cli.dir() / "new.key";
  const RunResult added = cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1",
                               "--generate", "--key-file", keyFile.string()});
  ::umask(previous);
  ASSERT_EQ(added.status, 0) << added.err;

  EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::string keyText = readText(keyFile);
  ASSERT_TRUE(keyText.ends_with('\n'));
  keyText.pop_back();
  const auto key = platform::base64Decode(keyText);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(added.out.find(keyText), std::string::npos);

  const RunResult shown = cli({"device", "show", std::string(kOrigin), "--show-key"});
  EXPECT_EQ(text(shown.json().at("key")), keyText);
}

TEST_F(CliDeviceTest, GenerateRefusesAnExistingFileAndSavesNothing) {
  const fs::path keyFile = cli.dir() / "taken.key";
  writeFile(keyFile, "precious\n");
  const RunResult added = cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1",
                               "--generate", "--key-file", keyFile.string()});
  EXPECT_EQ(added.status, 2);
  EXPECT_NE(added.err.find("already exists"), std::string::npos) << added.err;
  EXPECT_EQ(readText(keyFile), "precious\n");
  EXPECT_EQ(cli({"device", "list"}).json().as_array().size(), 0u);
}

TEST_F(CliDeviceTest, GenerateRefusesALinkEvenToAMissingFile) {
  const fs::path link = cli.dir() / "link.key";
  fs::create_symlink(cli.dir() / "target.key", link);
  const RunResult added = cli({"device", "add", "--origin", std::string(kOrigin), "--key-id", "k1",
                               "--generate", "--key-file", link.string()});
  EXPECT_EQ(added.status, 2);
  EXPECT_FALSE(fs::exists(cli.dir() / "target.key"));
}

TEST_F(CliDeviceTest, KeychainRefusalExitsWithItsStatusAndLeavesNoGeneratedKey) {
  registerDevice("mac-1", std::string(kOrigin), "k1", kKey);
  // A keychain file others can read is refused by the keychain itself.
  fs::permissions(cli.keychain(), fs::perms::others_read, fs::perm_options::add);

  const fs::path keyFile = cli.dir() / "new.key";
  const RunResult added = cli({"device", "add", "--origin", "https://b.example.com", "--key-id",
                               "k1", "--generate", "--key-file", keyFile.string()});
  EXPECT_EQ(added.status, 3);
  EXPECT_NE(added.err.find("status -"), std::string::npos) << added.err;
  EXPECT_EQ(added.out, "");
  EXPECT_FALSE(fs::exists(keyFile));

  const RunResult listed = cli({"device", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find("cannot be used"), std::string::npos) << listed.err;
}

TEST_F(CliDeviceTest, AccessGroupsSeparateDevices) {
  const std::string keyFile = cli.keyFile("k.key", kKey);
  auto add = [&](std::string group, std::string origin) {
    return cli({"--access-group", group, "device", "add", "--origin", origin, "--key-id", "k1",
                "--key-file", keyFile})
        .status;
  };
  ASSERT_EQ(add("TEAM.one", "https://a.example.com"), 0);
  ASSERT_EQ(add("TEAM.two", "https://b.example.com"), 0);

  auto listed = [&](std::string group) {
    return cli({"--access-group", group, "device", "list"}).json().as_array().size();
  };
  EXPECT_EQ(listed("TEAM.one"), 1u);
  EXPECT_EQ(listed("TEAM.two"), 1u);
  EXPECT_EQ(listed(""), 2u);  // no group: items of every group
}

TEST_F(CliDeviceTest, DefaultAccessGroupIsTheBuildSetting) {
  registerDevice("mac-1", std::string(kOrigin), "k1", kKey);
  // Saved without --access-group, found under the group the extension's Info.plist names.
  EXPECT_EQ(cli({"--access-group", NORVO_DEFAULT_ACCESS_GROUP, "device", "list"})
                .json()
                .as_array()
                .size(),
            1u);
  if (!std::string_view(NORVO_DEFAULT_ACCESS_GROUP).empty()) {
    EXPECT_EQ(cli({"--access-group", "TEAM.other", "device", "list"}).json().as_array().size(), 0u);
  }
}

}  // namespace
}  // namespace norvo::cli::testing
