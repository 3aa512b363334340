/*
 * Checks how a format and its arguments become one line of text, what reaches a file, and what
 * happens when a pipe has lost its reader. The format table calls formatLogMessage directly. The
 * other tests give a Logger a descriptor, log, and read the LogFile back by path with no flush
 * between, so a line must be written by the time log returns. The pipe test forks, because a fatal
 * SIGPIPE would end the whole run.
 */
#include "norvo/platform/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvo::platform {
namespace {

struct FormatCase {
  std::string_view name;
  std::string_view format;
  std::vector<LogArgument> arguments;
  std::string_view expected;
};

// Shown in test output by its name.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Without a marker, text is hidden but a number is shown: %s with "Ship it?" gives <private>, %d
// with -7 gives -7. Line breaks and control bytes become visible escapes, so an argument cannot
// start a second line. A backslash is doubled, which keeps a typed \n distinct from an escaped
// newline.
const FormatCase kFormatCases[] = {
    {"NoDirective", "opened", {}, "opened"},
    {"PublicText", "left generic: %{public}s", {"stale"}, "left generic: stale"},
    {"PrivateText", "title %{private}s", {"Ship it?"}, "title <private>"},
    {"UnmarkedTextIsPrivate", "body %s", {"Ship it?"}, "body <private>"},
    {"PublicNumber", "n=%{public}d", {42}, "n=42"},
    {"PrivateNumber", "n=%{private}d", {42}, "n=<private>"},
    {"UnmarkedNumberIsShown", "n=%d", {-7}, "n=-7"},
    {"ArgumentsInOrder", "%{public}s/%{public}s", {"a", "b"}, "a/b"},
    {"PercentSign", "100%% done", {}, "100% done"},
    {"TrailingPercent", "50%", {}, "50%"},
    {"UnknownDirectiveKept", "%x and %{public}q", {}, "%x and %{public}q"},
    {"MissingArgument", "left generic: %{public}s", {}, "left generic: <missing>"},
    {"WrongKindOfArgument", "%{public}d", {"text"}, "<invalid>"},
    {"NewlineInArgumentEscaped", "%{public}s", {"a\nforged line"}, "a\\nforged line"},
    {"ControlCharacterEscaped", "%{public}s", {std::string_view("a\x1b[0m", 5)}, "a\\x1b[0m"},
    {"NewlineInFormatEscaped", "one\ntwo", {}, "one\\ntwo"},
    {"BackslashEscaped", "%{public}s", {"a\\n"}, "a\\\\n"},
    {"Utf8Kept", "%{public}s", {"caf\xc3\xa9"}, "caf\xc3\xa9"},
};

class LogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormat, ExpandsDirectives) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatLogMessage(c.format, c.arguments), c.expected);
}

// GoogleTest takes only letters, digits and underscores in these names and needs them unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Cases, LogFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A temporary file the logger writes to, read back line by line.
class LogFile {
 public:
  LogFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-log-XXXXXX").string();
    // mkstemp replaces the six X characters in place, so it needs a writable string, and path_ can
    // be set only afterwards.
    fd_ = ::mkstemp(pattern.data());
    path_ = pattern;
  }
  ~LogFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  int fd() const { return fd_; }

  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

TEST(Logger, WritesOneLineWithTimeSubsystemCategoryLevelAndText) {
  LogFile file;
  const Logger logger("com.norvolabs.norvo.MacNotificationService", "push", file.fd());
  logger.log("left generic: %{public}s", {"noKey"});
  logger.log(LogLevel::error, "title %{private}s", {"secret title"});

  const auto lines = file.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z com\.norvolabs\.norvo\.MacNotificationService\[\d+\] \(push\) (\w+): (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  EXPECT_EQ(match[1], "default");
  EXPECT_EQ(match[2], "left generic: noKey");
  ASSERT_TRUE(std::regex_match(lines[1], match, shape)) << lines[1];
  EXPECT_EQ(match[1], "error");
  EXPECT_EQ(match[2], "title <private>");
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  LogFile file;
  const Logger logger("com.norvolabs.norvo.test", "threads", file.fd());
  // A long public argument makes a torn or interleaved write easy to see.
  const std::string padding(300, 'p');
  {
    // The jthreads join when this block ends, so all lines are written before the file is read.
    // Capturing t by value gives each thread its own number while the loop moves on.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i)
          logger.log("thread %d line %d %{public}s end", {t, i, padding});
      });
  }

  const auto lines = file.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  const std::regex shape(R"(.* \(threads\) default: thread (\d+) line (\d+) p{300} end)");
  // A count of 8 * 200 = 1600 lines would miss a lost line made up for by a repeated one; 1600
  // distinct pairs rule that out.
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

// In a child process with SIGPIPE at its default (which ends the process), logs to a pipe
// whose reader is gone, then to a file. Exits 0 when both calls returned, the line to the file
// arrived, and neither the signal mask nor a pending SIGPIPE was left behind.
int logWithReaderGone() {
  // An ignored SIGPIPE is inherited through fork and would hide a fatal signal, so the default
  // action is restored first.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  int ends[2];
  // Codes 10 to 14 each stand for one failed step and reach the parent as the exit status.
  if (::pipe(ends) != 0) return 10;
  ::close(ends[0]);
  Logger(std::string("com.norvolabs.norvo.test"), std::string("gone"), ends[1])
      .log("left generic: %{public}s", {"noKey"});
  LogFile file;
  Logger(std::string("com.norvolabs.norvo.test"), std::string("kept"), file.fd()).log("opened");
  if (file.lines().size() != 1) return 11;
  sigset_t mask;
  sigset_t pending;
  // With a null set, pthread_sigmask changes nothing and only reports the current mask.
  if (::pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 || ::sigpending(&pending) != 0) return 12;
  if (::sigismember(&mask, SIGPIPE) == 1) return 13;
  if (::sigismember(&pending, SIGPIPE) == 1) return 14;
  return 0;
}

TEST(Logger, ReaderGoneCostsTheLineNotTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the remaining tests or flushing buffers copied from the
  // parent. The child's LogFile is already removed, since logWithReaderGone has returned.
  if (child == 0) ::_exit(logWithReaderGone());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norvo::platform
