// The built extension bundle, run as the system runs it: payload lines in, contents out, one
// log line per request on standard error, device keys from a real keychain file.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <thread>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/extension.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "service_test_support.hpp"

extern char** environ;

namespace norvo {
namespace {

using namespace norvo::servicetest;
using namespace std::chrono_literals;

constexpr std::string_view kAccessGroup = NORVO_KEYCHAIN_ACCESS_GROUP;
constexpr std::string_view kTitle = "Dana in #launch";
constexpr std::string_view kBody = "Ship it?";

std::int64_t nowSeconds() { return secondsOf(std::chrono::system_clock::now()); }

// One run of an extension executable with its standard streams in files.
class AppexProcess {
 public:
  AppexProcess(const fs::path& executable, const std::vector<std::string>& arguments,
               const fs::path& keychain, std::string_view input, const fs::path& workDir)
      : stdout_(workDir / "stdout.txt"), stderr_(workDir / "stderr.txt") {
    const fs::path stdinPath = workDir / "stdin.txt";
    writeFile(stdinPath, input);

    std::vector<std::string> argvStorage = {executable.string()};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStorage = {"NORVO_KEYCHAIN=" + keychain.string()};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("NORVO_KEYCHAIN=")) envStorage.emplace_back(*entry);

    std::vector<char*> argv;
    for (std::string& argument : argvStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int spawned =
        posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }

  ~AppexProcess() {
    if (pid_ > 0) wait();
  }

  // The exit status; -1 when it did not start or did not exit normally.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits (without a time assertion) until standard output holds `count` whole lines.
  bool waitForOutputLines(std::size_t count) const {
    for (int i = 0; i < 6000; ++i) {
      const std::string text = readFile(stdout_);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> outputLines() const { return splitLines(readFile(stdout_)); }
  std::string errorText() const { return readFile(stderr_); }

 private:
  fs::path stdout_;
  fs::path stderr_;
  pid_t pid_ = -1;
};

// A payload line sealed under the saved device's key.
std::string sealedLine(std::int64_t at, std::string_view origin = kOrigin, int mutableContent = 1) {
  return boost::json::serialize(
      payloadWith(seal(messageAt(at, origin), keyFilledWith(0x11)), mutableContent));
}

// The stored (base64) form of a key whose bytes are all `fill`.
std::string base64Of(std::uint8_t fill) {
  return platform::base64Encode(platform::Bytes(32, fill));
}

struct AppexRun {
  int status = -1;
  std::vector<std::string> output;
  std::string errors;
  std::vector<std::string> logged;
};

std::string linesOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class AppexTest : public ::testing::Test {
 protected:
  // The device is saved by a child process, as the main application would save it, so this
  // process holds nothing of the keychain open that could stand in the way of a test's lock.
  void SetUp() override {
    fs::create_directories(keychainPath_.parent_path());
    ASSERT_EQ(norvo::testing::inChildProcess(
                  [this] { return store().save(deviceWith(0x11)).has_value() ? 0 : 1; }),
              0);
  }

  KeychainPushKeyStore store() const {
    return KeychainPushKeyStore(std::string(kAccessGroup), keychainPath_);
  }

  AppexRun run(const std::vector<std::string>& lines,
               const std::vector<std::string>& arguments = {},
               const fs::path& executable = NORVO_APPEX_EXECUTABLE) const {
    AppexProcess process(executable, arguments, keychainPath_, linesOf(lines), dir_.path());
    AppexRun result;
    result.status = process.wait();
    result.output = process.outputLines();
    result.errors = process.errorText();
    result.logged = serviceLogTexts(result.errors);
    return result;
  }

  // A copy of the built bundle whose Info.plist the test chooses (none: no Info.plist).
  fs::path bundleCopyWith(std::optional<std::string_view> plistBody) const {
    const fs::path contents = dir_.path() / "Copy.appex" / "Contents";
    fs::create_directories(contents / "MacOS");
    const fs::path executable = contents / "MacOS" / "NorvoMacNotificationService";
    fs::copy_file(NORVO_APPEX_EXECUTABLE, executable, fs::copy_options::overwrite_existing);
    if (plistBody) writeFile(contents / "Info.plist", infoPlist(*plistBody));
    return executable;
  }

  TempDirectory dir_;
  fs::path keychainPath_ = dir_.path() / "keychain" / "keychain.db";
};

boost::json::object parsed(const std::string& line) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  EXPECT_FALSE(ec) << line;
  return value.is_object() ? value.as_object() : boost::json::object{};
}

// A text member of a written content; empty when it is missing or not text.
std::string textAt(const boost::json::object& shown, std::string_view key) {
  const boost::json::value* value = shown.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

void expectOpened(const std::string& line, const std::string& payloadLine) {
  const auto shown = parsed(line);
  EXPECT_EQ(textAt(shown, "title"), kTitle);
  EXPECT_EQ(textAt(shown, "body"), kBody);
  EXPECT_EQ(textAt(shown, "subtitle"), "");
  EXPECT_EQ(textAt(shown, "categoryIdentifier"), "norvo.message");
  EXPECT_EQ(textAt(shown, "threadIdentifier"), "thread-7");
  EXPECT_EQ(shown.at("userInfo"), boost::json::parse(payloadLine));
}

void expectPlaceholder(const std::string& line, const std::string& payloadLine) {
  const auto shown = parsed(line);
  EXPECT_EQ(textAt(shown, "title"), "Norvo");
  EXPECT_EQ(textAt(shown, "body"), "New activity");
  EXPECT_EQ(textAt(shown, "subtitle"), "");
  EXPECT_EQ(textAt(shown, "categoryIdentifier"), "");
  EXPECT_EQ(shown.at("userInfo"), boost::json::parse(payloadLine));
}

bool isErrorLine(const std::string& line) {
  const auto shown = parsed(line);
  return shown.size() == 1 && shown.contains("error") && shown.at("error").is_string();
}

// What is shown for each kind of payload, and the line logged for it.
enum class Shown { opened, placeholder, untouched };

struct PayloadCase {
  std::string_view name;
  std::string (*line)();
  Shown shown;
  std::optional<std::string_view> logged;  // none: no service ran, nothing logged
};

const PayloadCase kPayloadCases[] = {
    {"Opened", [] { return sealedLine(nowSeconds()); }, Shown::opened, "opened"},
    {"Stale", [] { return sealedLine(nowSeconds() - 8 * 86'400); }, Shown::placeholder,
     "left generic: stale"},
    {"OtherOrigin", [] { return sealedLine(nowSeconds(), "https://other.example.com"); },
     Shown::placeholder, "left generic: originMismatch"},
    {"NotSealed", [] { return boost::json::serialize(payloadWith(std::nullopt)); },
     Shown::placeholder, "left generic: notSealed"},
    {"MutableContentZero", [] { return sealedLine(nowSeconds(), kOrigin, 0); }, Shown::untouched,
     std::nullopt},
};

TEST_F(AppexTest, EachPayloadIsAnsweredInOrderWithOneLogLinePerService) {
  std::vector<std::string> lines;
  for (const PayloadCase& c : kPayloadCases) lines.push_back(c.line());
  const AppexRun result = run(lines);

  EXPECT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.output.size(), lines.size()) << result.errors;
  std::vector<std::string> expectedLog;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const PayloadCase& c = kPayloadCases[i];
    SCOPED_TRACE(c.name);
    switch (c.shown) {
      case Shown::opened:
        expectOpened(result.output[i], lines[i]);
        break;
      case Shown::placeholder:
        expectPlaceholder(result.output[i], lines[i]);
        break;
      case Shown::untouched:
        EXPECT_EQ(parsed(result.output[i]),
                  platform::contentFromPayload(boost::json::parse(lines[i]).as_object()).toJson());
        break;
    }
    if (c.logged) expectedLog.emplace_back(*c.logged);
  }
  EXPECT_EQ(result.logged, expectedLog);

  // Standard error holds the log lines and nothing secret: no key byte, no decrypted text.
  const std::string key = base64Of(0x11);
  EXPECT_EQ(result.errors.find(key), std::string::npos);
  EXPECT_EQ(result.errors.find(std::string(64, '1')), std::string::npos);
  EXPECT_EQ(result.errors.find(kTitle), std::string::npos);
  EXPECT_EQ(result.errors.find(kBody), std::string::npos);
  EXPECT_EQ(splitLines(result.errors).size(), expectedLog.size()) << result.errors;
}

TEST_F(AppexTest, BadLinesGetAnErrorEachAndLaterLinesAreStillOpened) {
  const std::vector<std::string> lines = {
      "this is not json", "[1,2,3]", "", std::string(1 << 20, 'x'), sealedLine(nowSeconds()),
  };
  const AppexRun result = run(lines);

  EXPECT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.output.size(), lines.size()) << result.errors;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(isErrorLine(result.output[i])) << result.output[i];
  expectOpened(result.output.back(), lines.back());
  EXPECT_EQ(result.logged, std::vector<std::string>{"opened"});
}

// The access group read from the bundle's own Info.plist.
struct InfoPlistCase {
  std::string_view name;
  std::optional<std::string_view> plistBody;  // none: the bundle has no Info.plist
  bool opens;  // without a usable group the store reads every group and finds the device
};

// Shown in test output by its name.
void PrintTo(const InfoPlistCase& c, std::ostream* os) { *os << c.name; }

constexpr InfoPlistCase kInfoPlistCases[] = {
    {"GroupMissing", "<key>CFBundleName</key><string>X</string>", true},
    {"GroupIsANumber", "<key>NorvoKeychainAccessGroup</key><integer>42</integer>", true},
    {"GroupIsEmptyText", "<key>NorvoKeychainAccessGroup</key><string></string>", true},
    {"NoInfoPlist", std::nullopt, true},
    {"NotAPropertyList", "<key>unclosed", true},
    {"AnotherGroup", "<key>NorvoKeychainAccessGroup</key><string>OTHER.group</string>", false},
};

class AppexInfoPlist : public AppexTest, public ::testing::WithParamInterface<InfoPlistCase> {};

TEST_P(AppexInfoPlist, StillDeliversAContent) {
  const InfoPlistCase& c = GetParam();
  const std::string line = sealedLine(nowSeconds());
  const AppexRun result = run({line}, {}, bundleCopyWith(c.plistBody));

  EXPECT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.output.size(), 1u) << result.errors;
  if (c.opens) {
    expectOpened(result.output[0], line);
    EXPECT_EQ(result.logged, std::vector<std::string>{"opened"});
  } else {
    expectPlaceholder(result.output[0], line);
    EXPECT_EQ(result.logged, std::vector<std::string>{"left generic: noKey"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexInfoPlist, ::testing::ValuesIn(kInfoPlistCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(AppexTest, TheBuiltBundleCarriesTheConfiguredGroup) {
  const platform::Bundle bundle =
      platform::Bundle::withInfoPlist(fs::path(NORVO_APPEX_DIR) / "Contents" / "Info.plist");
  const auto group = bundle.objectForInfoDictionaryKey("NorvoKeychainAccessGroup");
  ASSERT_TRUE(group.has_value());
  ASSERT_NE(group->string(), nullptr);
  EXPECT_EQ(*group->string(), kAccessGroup);
}

// Keychain files that cannot be read: the reads find nothing, the placeholder is shown.
struct KeychainCase {
  std::string_view name;
  void (*spoil)(const fs::path& keychain);
};

// Shown in test output by its name.
void PrintTo(const KeychainCase& c, std::ostream* os) { *os << c.name; }

const KeychainCase kKeychainCases[] = {
    {"Garbage", [](const fs::path& keychain) { writeFile(keychain, std::string(4096, '\x5a')); }},
    {"ReadableByOthers",
     [](const fs::path& keychain) {
       fs::permissions(keychain, fs::perms::others_read | fs::perms::group_read,
                       fs::perm_options::add);
     }},
    {"Directory",
     [](const fs::path& keychain) {
       fs::remove(keychain);
       fs::create_directory(keychain);
     }},
};

class AppexUnreadableKeychain : public AppexTest,
                                public ::testing::WithParamInterface<KeychainCase> {};

TEST_P(AppexUnreadableKeychain, ShowsThePlaceholder) {
  GetParam().spoil(keychainPath_);
  const std::string line = sealedLine(nowSeconds());
  const AppexRun result = run({line});

  EXPECT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.output.size(), 1u) << result.errors;
  expectPlaceholder(result.output[0], line);
  EXPECT_EQ(result.logged, std::vector<std::string>{"left generic: noKey"});
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexUnreadableKeychain, ::testing::ValuesIn(kKeychainCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Another connection holding the keychain's lock keeps the service waiting in the store.
class KeychainLock {
 public:
  explicit KeychainLock(const fs::path& keychain) {
    if (sqlite3_open_v2(keychain.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return;
    locked_ = exec("PRAGMA locking_mode = EXCLUSIVE") && exec("BEGIN EXCLUSIVE") &&
              exec("SELECT count(*) FROM sqlite_master");
  }
  ~KeychainLock() { release(); }

  bool locked() const { return locked_; }
  void release() {
    if (db_ == nullptr) return;
    exec("ROLLBACK");
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

TEST_F(AppexTest, TimeBudgetRunningOutShowsThePlaceholder) {
  KeychainLock lock(keychainPath_);
  ASSERT_TRUE(lock.locked());
  const std::string line = sealedLine(nowSeconds());
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {"--time-budget", "0.05"}, keychainPath_,
                       line + "\n", dir_.path());

  // The deadline answers while the opening still waits for the keychain.
  ASSERT_TRUE(process.waitForOutputLines(1));
  lock.release();
  EXPECT_EQ(process.wait(), 0) << process.errorText();

  const auto output = process.outputLines();
  ASSERT_EQ(output.size(), 1u);
  expectPlaceholder(output[0], line);
  // The opening still finished and logged its one line: opened once the lock was gone, or
  // noKey if the keychain's busy timeout ran out first.
  const auto logged = serviceLogTexts(process.errorText());
  ASSERT_EQ(logged.size(), 1u) << process.errorText();
  EXPECT_TRUE(logged[0] == "opened" || logged[0] == "left generic: noKey") << logged[0];
}

struct UsageCase {
  std::string_view name;
  std::vector<std::string> arguments;
};

// Shown in test output by its name.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

const UsageCase kUsageCases[] = {
    {"UnknownOption", {"--verbose"}},     {"BudgetNotANumber", {"--time-budget", "soon"}},
    {"BudgetMissing", {"--time-budget"}}, {"BudgetZero", {"--time-budget=0"}},
    {"Positional", {"payloads.txt"}},
};

class AppexUsage : public AppexTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(AppexUsage, ExitsWithTwoAndOneLine) {
  const AppexRun result = run({sealedLine(nowSeconds())}, GetParam().arguments);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.output.empty());
  EXPECT_EQ(splitLines(result.errors).size(), 1u) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexUsage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
