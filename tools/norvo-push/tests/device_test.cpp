// device add | list | show | remove against a temporary keychain.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  EXPECT_NE(added.err.find("chmod 600"), std::string::npos) << added.err;
  // The keychain's status code means nothing to a person on this system: words only.
  EXPECT_EQ(added.err.find("status"), std::string::npos) << added.err;
  EXPECT_EQ(added.out, "");
  EXPECT_FALSE(fs::exists(keyFile));

  // An unusable keychain is not an empty one.
  const RunResult listed = cli({"device", "list"});
  EXPECT_EQ(listed.status, 3);
  EXPECT_EQ(listed.out, "");
  EXPECT_NE(listed.err.find("cannot be used"), std::string::npos) << listed.err;
}

// ---- A keychain that cannot be used ----

// A small file system of the test's own (tmpfs), for the faults only a file system shows;
// only root may mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::geteuid() == 0 && std::system(("mount -t tmpfs -o size=1m,mode=0700 norvo-test " +
                                                where_.string() + " 2>/dev/null")
                                                   .c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) std::system(("umount " + where_.string()).c_str());
  }
  bool mounted() const { return mounted_; }
  bool remount(const char* mode) const {
    return std::system(("mount -o remount," + std::string(mode) + " " + where_.string()).c_str()) ==
           0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Each way a keychain cannot be used, as `device add`, `list` and `remove` tell it.
struct UnusableCase {
  std::string_view name;
  std::string_view words;  // what the message says of this reason, and of no other
  bool hasFile;            // a keychain file exists (so list and remove fail too)
};

constexpr UnusableCase kUnusableCases[] = {
    {"ReadableByOthers", "chmod 600", true},
    {"NotAKeychain", "is not a keychain", true},
    {"UnwritableDirectory", "cannot be written", false},
};

class CliUnusableKeychain : public CliTest, public ::testing::WithParamInterface<UnusableCase> {
 protected:
  // norvo-push on the spoilt keychain; empty when this case cannot be made here.
  std::optional<fs::path> spoil() {
    const std::string_view name = GetParam().name;
    if (name == "UnwritableDirectory") {
      // Root writes whatever the modes say: a read-only file system stands in for them.
      if (::geteuid() == 0) {
        if (!small_.mounted() || !small_.remount("ro")) return std::nullopt;
      } else {
        fs::permissions(mount_, fs::perms::owner_read | fs::perms::owner_exec);
      }
      return mount_ / "keychain.db";
    }
    registerDevice("mac-1", std::string(kOrigin), "k1", kKey);
    if (name == "ReadableByOthers")
      fs::permissions(cli.keychain(), fs::perms::others_read, fs::perm_options::add);
    if (name == "NotAKeychain") writeFile(cli.keychain(), "these are not the keys\n");
    return fs::path(cli.keychain());
  }

  RunResult run(const fs::path& keychain, std::vector<std::string> args) {
    args.insert(args.begin(), {"--keychain", keychain.string()});
    return testing::run(binary(), args);
  }

  fs::path mount_ = cli.dir() / "mnt";
  SmallFileSystem small_{mount_};
};

TEST_P(CliUnusableKeychain, IsToldApartFromAnEmptyOneInWords) {
  const auto keychain = spoil();
  if (!keychain) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string keyFile = cli.keyFile("new.key", kOtherKey);
  std::vector<RunResult> failed{
      run(*keychain, {"device", "add", "--origin", "https://b.example.com", "--key-id", "k1",
                      "--key-file", keyFile})};
  if (GetParam().hasFile) {
    failed.push_back(run(*keychain, {"device", "list"}));
    failed.push_back(run(*keychain, {"device", "show", std::string(kOrigin)}));
    failed.push_back(run(*keychain, {"device", "remove", std::string(kOrigin)}));
  }
  for (const RunResult& result : failed) {
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(keychain->string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(GetParam().words), std::string::npos) << result.err;
    for (const UnusableCase& other : kUnusableCases)
      if (other.name != GetParam().name) {
        EXPECT_EQ(result.err.find(other.words), std::string::npos) << result.err;
      }
    EXPECT_EQ(result.err.find("status"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CliUnusableKeychain, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(CliDeviceTest, RemoveOnAReadOnlyFileSystemFailsAndTheDeviceStays) {
  const fs::path mount = cli.dir() / "mnt";
  const SmallFileSystem small(mount);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string keychain = (mount / "keychain.db").string();
  const std::string keyFile = cli.keyFile("k.key", kKey);
  ASSERT_EQ(run(binary(), {"--keychain", keychain, "device", "add", "--origin",
                           std::string(kOrigin), "--key-id", "k1", "--key-file", keyFile})
                .status,
            0);
  ASSERT_TRUE(small.remount("ro"));

  const RunResult removed =
      run(binary(), {"--keychain", keychain, "device", "remove", std::string(kOrigin)});
  EXPECT_EQ(removed.status, 3);
  EXPECT_NE(removed.err.find("cannot be written"), std::string::npos) << removed.err;
  // Reads still work there, and the device is still listed.
  const RunResult listed = run(binary(), {"--keychain", keychain, "device", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.json().as_array().size(), 1u);
  EXPECT_TRUE(small.remount("rw"));
}

TEST_F(CliDeviceTest, RemoveWhileAnotherProcessHoldsTheLockFailsAndTheDeviceStays) {
  registerDevice("mac-1", std::string(kOrigin), "k1", kKey);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(cli.keychain().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const RunResult removed = cli({"device", "remove", std::string(kOrigin)});
  EXPECT_EQ(removed.status, 3);
  EXPECT_NE(removed.err.find("locked"), std::string::npos) << removed.err;

  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(cli({"device", "show", std::string(kOrigin)}).status, 0);
}

// ---- One server, however its origin is spelt ----

TEST_F(CliDeviceTest, AnotherSpellingOfTheOriginReplacesTheServersDevice) {
  registerDevice("mac-1", "https://Chat.Example.com:443/", "k1", kKey);
  registerDevice("mac-2", "https://chat.example.com", "k2", kOtherKey);

  const auto devices = cli({"device", "list"}).json().as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("id"), "mac-2");

  for (const char* spelling : {"https://chat.example.com", "HTTPS://CHAT.EXAMPLE.COM:443",
                               "https://Chat.Example.com:443/"}) {
    const RunResult shown = cli({"device", "show", spelling});
    EXPECT_EQ(shown.status, 0) << spelling << shown.err;
    EXPECT_EQ(shown.json().at("id"), "mac-2") << spelling;
  }
  EXPECT_EQ(cli({"device", "show", "https://chat.example.com:8443"}).status, 1);

  EXPECT_EQ(cli({"device", "remove", "https://CHAT.example.com:443/"}).status, 0);
  EXPECT_EQ(cli({"device", "list"}).json().as_array().size(), 0u);
}

// ---- Adds of one origin at once ----

TEST_F(CliDeviceTest, ConcurrentAddsForOneOriginAllStand) {
  constexpr int kAdders = 4;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> adders;
    std::vector<fs::path> keyFiles;
    for (int i = 0; i < kAdders; ++i) {
      keyFiles.push_back(cli.dir() / ("r" + std::to_string(round) + "-" + std::to_string(i)));
      const pid_t pid = ::fork();
      if (pid == 0) {
        const RunResult added = cli({"device", "add", "--id", keyFiles.back().filename().string(),
                                     "--origin", std::string(kOrigin), "--key-id", "k1",
                                     "--generate", "--key-file", keyFiles.back().string()});
        ::_exit(added.status);
      }
      adders.push_back(pid);
    }
    for (pid_t pid : adders) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const fs::path& keyFile : keyFiles) EXPECT_TRUE(fs::exists(keyFile)) << keyFile;
    const auto devices = cli({"device", "list"}).json().as_array();
    ASSERT_EQ(devices.size(), 1u);
    const std::string id = text(devices[0].at("id"));
    EXPECT_TRUE(id.starts_with("r" + std::to_string(round) + "-")) << id;
  }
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
