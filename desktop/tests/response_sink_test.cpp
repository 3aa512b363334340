// Answers go out whole: to a descriptor, or each to a fresh run of the user's command, which
// the sink bounds in number and time, collects and reports. Real pipes and real child
// processes.

#include "norvo/desktop/response_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "keychain_fixture.hpp"
#include "support/pipe.hpp"

namespace norvo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirst = "{\"route\":{\"conversationID\":\"c-42\"}}\n";
constexpr std::string_view kSecond = "{\"actionRequest\":{\"action\":\"norvo.archive\"}}\n";

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

const CommandEnd kSucceeded{};

// Opens a FIFO the sink's commands wait at, letting them all through.
void openGate(const fs::path& gate) {
  const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  ::close(opened);
}

// Whether the process `pid` has ended (gone, or a zombie waiting for whoever adopted it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

class ResponseSinkTest : public ::testing::Test {
 protected:
  // As in the host: a reader that goes away must not end the process.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  norvo::testing::TemporaryDirectory folder;
};

TEST_F(ResponseSinkTest, WithoutCommandWritesEachLineToTheDescriptor) {
  testing::Pipe output;
  ResponseSink sink("", output.writer());
  EXPECT_TRUE(sink.write(kFirst).has_value());
  EXPECT_TRUE(sink.write(kSecond).has_value());
  EXPECT_FALSE(sink.commandsRunning());
  output.closeWriter();
  EXPECT_EQ(output.readAll(), std::string(kFirst) + std::string(kSecond));
}

TEST_F(ResponseSinkTest, ADescriptorWithoutReaderIsOutputClosed) {
  testing::Pipe output;
  output.closeReader();
  ResponseSink sink("", output.writer());
  const auto written = sink.write(kFirst);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), SinkFailure::outputClosed);
}

TEST_F(ResponseSinkTest, CommandGetsTheLineOnItsInput) {
  const fs::path answer = folder.path() / "answer.json";
  ResponseSink sink("cat > " + quoted(answer), -1);
  EXPECT_TRUE(sink.write(kFirst).has_value());
  EXPECT_TRUE(sink.commandsRunning());
  EXPECT_EQ(sink.reap(/*wait=*/true), std::vector<CommandEnd>{kSucceeded});
  EXPECT_FALSE(sink.commandsRunning());
  EXPECT_EQ(contents(answer), kFirst);
}

TEST_F(ResponseSinkTest, EachAnswerRunsTheCommandOnce) {
  const fs::path answers = folder.path() / "answers";
  fs::create_directory(answers);
  ResponseSink sink("cat > \"$(mktemp " + quoted(answers / "answer.XXXXXX") + ")\"", -1);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  ASSERT_TRUE(sink.write(kSecond).has_value());
  EXPECT_EQ(sink.reap(/*wait=*/true), (std::vector<CommandEnd>{kSucceeded, kSucceeded}));
  std::multiset<std::string> received;
  for (const auto& entry : fs::directory_iterator(answers)) received.insert(contents(entry));
  EXPECT_EQ(received, (std::multiset<std::string>{std::string(kFirst), std::string(kSecond)}));
}

TEST_F(ResponseSinkTest, ReapingWithoutWaitLeavesARunningCommand) {
  // The command reads its answer, then waits at a gate only this test opens.
  const fs::path gate = folder.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ResponseSink sink("cat > /dev/null; cat " + quoted(gate) + " > /dev/null", -1);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  EXPECT_TRUE(sink.reap(/*wait=*/false).empty());
  EXPECT_TRUE(sink.commandsRunning());
  openGate(gate);
  EXPECT_EQ(sink.reap(/*wait=*/true), std::vector<CommandEnd>{kSucceeded});
  EXPECT_FALSE(sink.commandsRunning());
}

TEST_F(ResponseSinkTest, ARunPastItsTimeLimitIsEndedWithWhatItStarted) {
  const fs::path pidFile = folder.path() / "child.pid";
  CommandLimits limits;
  limits.timeLimit = std::chrono::milliseconds(200);
  ResponseSink sink("cat > /dev/null; sleep 1000 & echo $! > " + quoted(pidFile) + "; wait", -1,
                    limits);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  const std::vector<CommandEnd> timedOut = {{CommandEnd::Kind::timedOut, 0}};
  EXPECT_EQ(sink.reap(/*wait=*/true), timedOut);
  EXPECT_FALSE(sink.commandsRunning());
  const std::string pid = contents(pidFile);
  ASSERT_FALSE(pid.empty());
  // Its group got the signal with it; whoever adopted the child reaps it in its own time.
  for (int tries = 0; tries < 500 && !ended(std::stoi(pid)); ++tries) ::usleep(10'000);
  EXPECT_TRUE(ended(std::stoi(pid)));
}

TEST_F(ResponseSinkTest, BeyondTheRunsAllowedAnswersWaitAndGoInOrder) {
  const fs::path answers = folder.path() / "answers.jsonl";
  CommandLimits limits;
  limits.maxRunning = 1;
  ResponseSink sink("cat >> " + quoted(answers), -1, limits);
  const std::string third = "{\"route\":{\"conversationID\":\"c-3\"}}\n";
  ASSERT_TRUE(sink.write(kFirst).has_value());
  ASSERT_TRUE(sink.write(kSecond).has_value());
  ASSERT_TRUE(sink.write(third).has_value());
  EXPECT_EQ(sink.reap(/*wait=*/true),
            (std::vector<CommandEnd>{kSucceeded, kSucceeded, kSucceeded}));
  EXPECT_EQ(contents(answers), std::string(kFirst) + std::string(kSecond) + third);
}

TEST_F(ResponseSinkTest, AFullQueueRefusesTheAnswer) {
  const fs::path gate = folder.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  CommandLimits limits;
  limits.maxRunning = 1;
  limits.maxWaiting = 1;
  ResponseSink sink("cat > /dev/null; cat " + quoted(gate) + " > /dev/null", -1, limits);
  ASSERT_TRUE(sink.write(kFirst).has_value());   // runs
  ASSERT_TRUE(sink.write(kSecond).has_value());  // waits
  const auto refused = sink.write(kFirst);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SinkFailure::tooManyWaiting);
  EXPECT_TRUE(sink.reap(/*wait=*/false).empty());
  openGate(gate);  // the first goes; the second starts and waits at the gate in turn
  std::vector<CommandEnd> ends;
  while (ends.empty()) {
    ends = sink.reap(/*wait=*/false);
    ::usleep(10'000);
  }
  EXPECT_EQ(ends, std::vector<CommandEnd>{kSucceeded});
  EXPECT_TRUE(sink.commandsRunning());
  openGate(gate);
  EXPECT_EQ(sink.reap(/*wait=*/true), std::vector<CommandEnd>{kSucceeded});
}

struct EndingCase {
  std::string_view name;
  std::string_view command;  // reads its whole input first, so the write never races its end
  CommandEnd end;
};

const EndingCase kEndingCases[] = {
    {"StatusZero", "cat > /dev/null", {}},
    {"OtherStatus", "cat > /dev/null; exit 3", {CommandEnd::Kind::exited, 3}},
    {"Signal", "cat > /dev/null; kill -KILL $$", {CommandEnd::Kind::signalled, SIGKILL}},
};

class CommandEndingTest : public ResponseSinkTest,
                          public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CommandEndingTest, ReapTellsHowEachCommandEnded) {
  const EndingCase& c = GetParam();
  ResponseSink sink(std::string(c.command), -1);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  EXPECT_EQ(sink.reap(/*wait=*/true), std::vector<CommandEnd>{c.end});
  EXPECT_TRUE(sink.reap(/*wait=*/true).empty());  // each is reported once
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandEndingTest, ::testing::ValuesIn(kEndingCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::desktop
