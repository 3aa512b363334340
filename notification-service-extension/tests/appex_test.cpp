// The built extension bundle, run as the system runs it: payload lines in, contents out, one
// log line per request on standard error, device keys from a real keychain file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/extension.hpp"
#include "norvo/platform/payload_content.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/version.hpp"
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

// A file descriptor of the test's own, closed when dropped. Opened close-on-exec, so that no
// child holds a copy: a pipe's reader sees its end when the one writer closes it.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Descriptor reader;
  Descriptor writer;
};

Pipe makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Descriptor openFile(const fs::path& path, int flags) {
  return Descriptor(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `bytes`, waiting while a pipe is full; false when the reader is gone. The
// test process itself ignores SIGPIPE (see `AppexProcess::start` for its children).
bool writeAll(int fd, std::string_view bytes) {
  static const bool ignored = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
  }();
  (void)ignored;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads up to and without the next newline, waiting as long as it takes; none when the input
// ends first (the writer is gone).
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The standard streams of a child: each a descriptor of the test's (copied into the child),
// or -1 for a stream the child starts without.
struct StandardStreams {
  int input = -1;
  int output = -1;
  int errors = -1;
};

// One run of an extension executable.
class AppexProcess {
 public:
  // Standard streams in files under `workDir`; standard input holds `input`.
  AppexProcess(const fs::path& executable, const std::vector<std::string>& arguments,
               const fs::path& keychain, std::string_view input, const fs::path& workDir)
      : stdout_(workDir / "stdout.txt"), stderr_(workDir / "stderr.txt") {
    const fs::path stdinPath = workDir / "stdin.txt";
    writeFile(stdinPath, input);
    const Descriptor in = openFile(stdinPath, O_RDONLY);
    const Descriptor out = openFile(stdout_, O_WRONLY | O_CREAT | O_TRUNC);
    const Descriptor err = openFile(stderr_, O_WRONLY | O_CREAT | O_TRUNC);
    start(executable, arguments, keychain, {in.get(), out.get(), err.get()});
  }

  // Standard streams the test chose; `outputFile` and `errorFile` are where the test sent
  // them, when to files (for `outputLines` and `errorText`).
  AppexProcess(const fs::path& executable, const std::vector<std::string>& arguments,
               const fs::path& keychain, StandardStreams streams, fs::path outputFile = {},
               fs::path errorFile = {})
      : stdout_(std::move(outputFile)), stderr_(std::move(errorFile)) {
    start(executable, arguments, keychain, streams);
  }

  ~AppexProcess() {
    if (pid_ > 0) wait();
  }

  // The exit status; -1 when it did not start, 128 + the signal when a signal ended it.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (done <= 0) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  std::string errorText() const { return stderr_.empty() ? "" : readFile(stderr_); }

 private:
  void start(const fs::path& executable, const std::vector<std::string>& arguments,
             const fs::path& keychain, StandardStreams streams) {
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
    const int chosen[] = {streams.input, streams.output, streams.errors};
    for (int target = 0; target < 3; ++target) {
      if (chosen[target] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, chosen[target], target);
      } else {
        posix_spawn_file_actions_addclose(&actions, target);
      }
    }
    // The child starts with SIGPIPE at its default, whatever this process or the one that
    // started the tests set: the extension must hold up against a reader that goes away.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }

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

// Arguments asking for the version, wherever it stands.
const UsageCase kVersionCases[] = {
    {"Alone", {"--version"}},
    {"AfterAnUnknownOption", {"--verbose", "--version"}},
    {"WhereABudgetWasDue", {"--time-budget", "--version"}},
};

class AppexVersion : public AppexTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(AppexVersion, IsPrintedAloneWithStatusZero) {
  const AppexRun result = run({sealedLine(nowSeconds())}, GetParam().arguments);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output,
            std::vector<std::string>{"NorvoMacNotificationService " NORVO_PUSH_VERSION});
  EXPECT_TRUE(result.errors.empty()) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexVersion, ::testing::ValuesIn(kVersionCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Standard streams that stay open, fail, or lose their reader --------------------------

// A payload line of exactly `bytes` bytes: an object without "aps", answered untouched.
std::string lineOfLength(std::size_t bytes) {
  const std::string empty = R"({"pad":""})";
  return R"({"pad":")" + std::string(bytes - empty.size(), 'p') + R"("})";
}

TEST_F(AppexTest, LinesAtTheLimitAreTakenAndOneByteOverIsRefused) {
  const std::size_t limit = platform::maxPayloadLineBytes;
  const std::vector<std::string> lines = {lineOfLength(limit), lineOfLength(limit + 1),
                                          sealedLine(nowSeconds()), lineOfLength(limit)};
  const AppexRun result = run(lines);

  EXPECT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.output.size(), lines.size()) << result.errors;
  EXPECT_EQ(parsed(result.output[0]).at("userInfo"), boost::json::parse(lines[0]));
  EXPECT_TRUE(isErrorLine(result.output[1])) << result.output[1].substr(0, 80);
  expectOpened(result.output[2], lines[2]);
  EXPECT_EQ(parsed(result.output[3]).at("userInfo"), boost::json::parse(lines[3]));
}

// A host that keeps the pipe open writes a line and waits for its answer before the next.
struct OpenInputCase {
  std::string_view name;
  bool nonBlocking;  // the pipe's reading end set non-blocking, as a host's event loop may
};

// Shown in test output by its name.
void PrintTo(const OpenInputCase& c, std::ostream* os) { *os << c.name; }

constexpr OpenInputCase kOpenInputCases[] = {{"BlockingPipe", false}, {"NonBlockingPipe", true}};

class AppexOpenInput : public AppexTest, public ::testing::WithParamInterface<OpenInputCase> {};

TEST_P(AppexOpenInput, AnswersEachLineBeforeTheNextIsWritten) {
  Pipe input = makePipe();
  Pipe output = makePipe();
  if (GetParam().nonBlocking) setNonBlocking(input.reader.get());
  const fs::path errors = dir_.path() / "stderr.txt";
  const Descriptor errorFile = openFile(errors, O_WRONLY | O_CREAT | O_TRUNC);
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {input.reader.get(), output.writer.get(), errorFile.get()}, {}, errors);
  input.reader.reset();
  output.writer.reset();

  const std::string opened = sealedLine(nowSeconds());
  const std::string notSealed = boost::json::serialize(payloadWith(std::nullopt));
  const std::string untouched = sealedLine(nowSeconds(), kOrigin, 0);
  for (const std::string& line : {opened, std::string("not json"), notSealed, untouched}) {
    ASSERT_TRUE(writeAll(input.writer.get(), line + "\n"));
    // The input stays open: the answer must come without it.
    const std::optional<std::string> answer = readLine(output.reader.get());
    ASSERT_TRUE(answer.has_value()) << process.errorText();
    if (line == opened) {
      expectOpened(*answer, line);
    } else if (line == notSealed) {
      expectPlaceholder(*answer, line);
    } else if (line == untouched) {
      EXPECT_EQ(parsed(*answer).at("userInfo"), boost::json::parse(line));
    } else {
      EXPECT_TRUE(isErrorLine(*answer)) << *answer;
    }
  }
  input.writer.reset();
  EXPECT_FALSE(readLine(output.reader.get()).has_value());  // nothing more, then the end
  EXPECT_EQ(process.wait(), 0) << process.errorText();
  EXPECT_EQ(serviceLogTexts(process.errorText()),
            (std::vector<std::string>{"opened", "left generic: notSealed"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexOpenInput, ::testing::ValuesIn(kOpenInputCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Standard streams the extension is started with that cannot serve.
enum class Broken { inputClosed, inputIsADirectory, outputClosed, errorsClosed };

struct BrokenStreamCase {
  std::string_view name;
  Broken broken;
  int status;
  bool answered;  // the payload line is answered
};

// Shown in test output by its name.
void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

constexpr BrokenStreamCase kBrokenStreamCases[] = {
    {"InputClosed", Broken::inputClosed, 1, false},
    {"InputIsADirectory", Broken::inputIsADirectory, 1, false},
    {"OutputClosed", Broken::outputClosed, 1, false},
    // A log nobody can read costs no answer.
    {"ErrorsClosed", Broken::errorsClosed, 0, true},
};

class AppexBrokenStream : public AppexTest,
                          public ::testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(AppexBrokenStream, EndsWithAStatusNotASignal) {
  const BrokenStreamCase& c = GetParam();
  const fs::path inputPath = dir_.path() / "stdin.txt";
  const fs::path outputPath = dir_.path() / "stdout.txt";
  const fs::path errorPath = dir_.path() / "stderr.txt";
  const std::string line = sealedLine(nowSeconds());
  writeFile(inputPath, line + "\n");
  writeFile(outputPath, "");
  Descriptor input = c.broken == Broken::inputIsADirectory
                         ? openFile(dir_.path(), O_RDONLY | O_DIRECTORY)
                         : openFile(inputPath, O_RDONLY);
  Descriptor output = openFile(outputPath, O_WRONLY | O_TRUNC);
  Descriptor errors = openFile(errorPath, O_WRONLY | O_CREAT | O_TRUNC);
  if (c.broken == Broken::inputClosed) input.reset();
  if (c.broken == Broken::outputClosed) output.reset();
  if (c.broken == Broken::errorsClosed) errors.reset();

  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {input.get(), output.get(), errors.get()}, outputPath, errorPath);
  EXPECT_EQ(process.wait(), c.status) << process.errorText();
  const auto answers = process.outputLines();
  if (c.answered) {
    ASSERT_EQ(answers.size(), 1u);
    expectOpened(answers[0], line);
  } else {
    EXPECT_TRUE(answers.empty());
  }
  // The keychain is still whole: nothing was written into a file that took a stream's number.
  EXPECT_TRUE(store().device(kOrigin).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, AppexBrokenStream, ::testing::ValuesIn(kBrokenStreamCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A TCP connection on the loopback interface: the test's end and the extension's.
struct Connection {
  Descriptor ours;
  Descriptor theirs;
};

Connection loopbackConnection() {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listener.get(), generic, sizeof address) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), generic, &length) != 0)
    throw std::runtime_error("no loopback listener");
  Descriptor ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(ours.get(), generic, sizeof address) != 0)
    throw std::runtime_error("no loopback connection");
  Descriptor theirs(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(ours), std::move(theirs)};
}

TEST_F(AppexTest, ConnectionResetByThePeerEndsTheInputAfterEveryAnswer) {
  Connection connection = loopbackConnection();
  Pipe output = makePipe();
  const fs::path errors = dir_.path() / "stderr.txt";
  const Descriptor errorFile = openFile(errors, O_WRONLY | O_CREAT | O_TRUNC);
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {connection.theirs.get(), output.writer.get(), errorFile.get()}, {}, errors);
  connection.theirs.reset();
  output.writer.reset();

  const std::vector<std::string> lines = {sealedLine(nowSeconds()), sealedLine(nowSeconds())};
  for (const std::string& line : lines) {
    ASSERT_TRUE(writeAll(connection.ours.get(), line + "\n"));
    const std::optional<std::string> answer = readLine(output.reader.get());
    ASSERT_TRUE(answer.has_value()) << process.errorText();
    expectOpened(*answer, line);
  }
  // Closing with a zero linger time resets the connection: the extension's next read fails.
  const linger reset{/*l_onoff=*/1, /*l_linger=*/0};
  ASSERT_EQ(::setsockopt(connection.ours.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  connection.ours.reset();

  EXPECT_FALSE(readLine(output.reader.get()).has_value());
  EXPECT_EQ(process.wait(), 1) << process.errorText();
  EXPECT_EQ(serviceLogTexts(process.errorText()), std::vector<std::string>(2, "opened"));
}

TEST_F(AppexTest, NonBlockingOutputToASlowReaderGetsEveryAnswerWhole) {
  // Enough answers to fill the pipe many times over, so that writes find it full.
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back(R"({"aps":{"alert":"n)" + std::to_string(i) + R"("},"pad":")" +
                    std::string(1000, 'p') + R"("})");
  const fs::path inputPath = dir_.path() / "stdin.txt";
  writeFile(inputPath, linesOf(lines));
  const Descriptor input = openFile(inputPath, O_RDONLY);
  Pipe output = makePipe();
  setNonBlocking(output.writer.get());
  const fs::path errors = dir_.path() / "stderr.txt";
  const Descriptor errorFile = openFile(errors, O_WRONLY | O_CREAT | O_TRUNC);
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {input.get(), output.writer.get(), errorFile.get()}, {}, errors);
  output.writer.reset();

  // A slow reader: small reads with pauses, so the extension keeps finding the pipe full.
  std::string written;
  char chunk[4096];
  for (;;) {
    std::this_thread::sleep_for(1ms);
    const ssize_t got = ::read(output.reader.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    written.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(process.wait(), 0) << process.errorText();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');  // no answer cut off
  const std::vector<std::string> answers = splitLines(written);
  ASSERT_EQ(answers.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(parsed(answers[i]),
              platform::contentFromPayload(boost::json::parse(lines[i]).as_object()).toJson())
        << "answer " << i;
}

TEST_F(AppexTest, ReaderOfTheLogGoneCostsNoAnswer) {
  Pipe log = makePipe();
  log.reader.reset();  // whatever read the log went away
  const std::vector<std::string> lines = {sealedLine(nowSeconds()), sealedLine(nowSeconds()),
                                          boost::json::serialize(payloadWith(std::nullopt))};
  const fs::path inputPath = dir_.path() / "stdin.txt";
  const fs::path outputPath = dir_.path() / "stdout.txt";
  writeFile(inputPath, linesOf(lines));
  const Descriptor input = openFile(inputPath, O_RDONLY);
  const Descriptor output = openFile(outputPath, O_WRONLY | O_CREAT | O_TRUNC);
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {input.get(), output.get(), log.writer.get()}, outputPath);
  log.writer.reset();

  EXPECT_EQ(process.wait(), 0);
  const auto answers = process.outputLines();
  ASSERT_EQ(answers.size(), lines.size());
  expectOpened(answers[0], lines[0]);
  expectOpened(answers[1], lines[1]);
  expectPlaceholder(answers[2], lines[2]);
}

TEST_F(AppexTest, ReaderOfTheAnswersGoneEndsTheRunWithStatusOne) {
  Pipe output = makePipe();
  output.reader.reset();  // nobody to answer
  const fs::path inputPath = dir_.path() / "stdin.txt";
  const fs::path errors = dir_.path() / "stderr.txt";
  writeFile(inputPath, linesOf({sealedLine(nowSeconds()), sealedLine(nowSeconds())}));
  const Descriptor input = openFile(inputPath, O_RDONLY);
  const Descriptor errorFile = openFile(errors, O_WRONLY | O_CREAT | O_TRUNC);
  AppexProcess process(NORVO_APPEX_EXECUTABLE, {}, keychainPath_,
                       {input.get(), output.writer.get(), errorFile.get()}, {}, errors);
  output.writer.reset();

  EXPECT_EQ(process.wait(), 1) << process.errorText();
}

}  // namespace
}  // namespace norvo
