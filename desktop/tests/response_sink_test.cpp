// Answers go out whole: to a descriptor, or each to a fresh run of the user's command, which
// the sink collects and reports when it failed. Real pipes and real child processes.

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
  EXPECT_EQ(sink.reap(/*wait=*/true), 0u);
  EXPECT_FALSE(sink.commandsRunning());
  EXPECT_EQ(contents(answer), kFirst);
}

TEST_F(ResponseSinkTest, EachAnswerRunsTheCommandOnce) {
  const fs::path answers = folder.path() / "answers";
  fs::create_directory(answers);
  ResponseSink sink("cat > \"$(mktemp " + quoted(answers / "answer.XXXXXX") + ")\"", -1);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  ASSERT_TRUE(sink.write(kSecond).has_value());
  EXPECT_EQ(sink.reap(/*wait=*/true), 0u);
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
  EXPECT_EQ(sink.reap(/*wait=*/false), 0u);
  EXPECT_TRUE(sink.commandsRunning());
  const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  ::close(opened);
  EXPECT_EQ(sink.reap(/*wait=*/true), 0u);
  EXPECT_FALSE(sink.commandsRunning());
}

struct EndingCase {
  std::string_view name;
  std::string_view command;  // reads its whole input first, so the write never races its end
  std::size_t failed;
};

const EndingCase kEndingCases[] = {
    {"StatusZero", "cat > /dev/null", 0},
    {"OtherStatus", "cat > /dev/null; exit 3", 1},
    {"Signal", "cat > /dev/null; kill -KILL $$", 1},
};

class CommandEndingTest : public ResponseSinkTest,
                          public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CommandEndingTest, ReapCountsTheCommandsThatFailed) {
  const EndingCase& c = GetParam();
  ResponseSink sink(std::string(c.command), -1);
  ASSERT_TRUE(sink.write(kFirst).has_value());
  EXPECT_EQ(sink.reap(/*wait=*/true), c.failed);
  EXPECT_EQ(sink.reap(/*wait=*/true), 0u);  // each is counted once
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandEndingTest, ::testing::ValuesIn(kEndingCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::desktop
