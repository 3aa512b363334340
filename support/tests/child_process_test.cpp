#include "norvo/support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/read_some.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::support {
namespace {

ChildProcess startShell(const std::string& script, int input = -1, int output = -1,
                        bool ownProcessGroup = false) {
  auto child = ChildProcess::start({{"/bin/sh", "-c", script},
                                    /*standardInput=*/input,
                                    /*standardOutput=*/output,
                                    /*ownProcessGroup=*/ownProcessGroup});
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

struct EndingCase {
  std::string_view name;
  std::vector<std::string> arguments;
  ChildStatus status;
};

const EndingCase kEndingCases[] = {
    {"ExitsWithZero", {"/bin/sh", "-c", "exit 0"}, {/*exitCode=*/0, /*signal=*/std::nullopt}},
    {"ExitsWithThree", {"/bin/sh", "-c", "exit 3"}, {/*exitCode=*/3, /*signal=*/std::nullopt}},
    {"KilledBySignal", {"/bin/sh", "-c", "kill -TERM $$"}, {std::nullopt, /*signal=*/SIGTERM}},
    {"ProgramThatCannotRunExits127", {"/nonexistent/program"}, {127, std::nullopt}},
};

class ChildEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ChildEnding, WaitTellsHowItEnded) {
  const EndingCase& c = GetParam();
  auto child = ChildProcess::start({c.arguments});
  ASSERT_TRUE(child);
  const ChildStatus status = child->wait();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(status.succeeded(), c.status.exitCode == 0);
  EXPECT_EQ(child->pid(), -1);
  EXPECT_EQ(child->wait(), c.status);  // waited once; the status stays
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildEnding, ::testing::ValuesIn(kEndingCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ChildProcess, NoArgumentsIsRefused) {
  const auto child = ChildProcess::start({});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), EINVAL);
}

TEST(ChildProcess, GetsTheGivenStandardInputAndOutput) {
  auto input = makePipe();
  auto output = makePipe();
  ASSERT_TRUE(input && output);
  ChildProcess child = startShell("tr a-z A-Z", input->readEnd.get(), output->writeEnd.get());
  input->readEnd.reset();
  output->writeEnd.reset();
  ASSERT_TRUE(writeAll(input->writeEnd.get(), "hello\n"));
  input->writeEnd.reset();

  std::string answer;
  char chunk[64];
  for (auto got = readSome(output->readEnd.get(), chunk); got && *got > 0;
       got = readSome(output->readEnd.get(), chunk))
    answer.append(chunk, *got);
  EXPECT_EQ(answer, "HELLO\n");
  EXPECT_TRUE(child.wait().succeeded());
}

TEST(ChildProcess, TryWaitSaysNoneWhileItRunsAndKillEndsIt) {
  auto input = makePipe();
  ASSERT_TRUE(input);
  // It reads its input until the end, which never comes while the pipe is held here.
  ChildProcess child = startShell("cat", input->readEnd.get());
  input->readEnd.reset();
  EXPECT_EQ(child.tryWait(), std::nullopt);
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(ChildProcess, AnOwnProcessGroupIsEndedWholeByKill) {
  auto input = makePipe();
  auto output = makePipe();
  ASSERT_TRUE(input && output);
  // The shell starts a grandchild that holds the output pipe; it says when it runs.
  ChildProcess child = startShell("sleep 1000 & echo started; wait", input->readEnd.get(),
                                  output->writeEnd.get(), /*ownProcessGroup=*/true);
  input->readEnd.reset();
  output->writeEnd.reset();
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  char chunk[16];
  ASSERT_GT(readSome(output->readEnd.get(), chunk).value_or(0), 0u);

  child.kill(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
  // The grandchild was in the group too: with it gone, nobody holds the pipe's write end.
  std::size_t more = 1;
  while (more > 0) more = readSome(output->readEnd.get(), chunk).value_or(0);
  EXPECT_EQ(more, 0u);
}

TEST(ChildProcess, WhatALeaderThatEndedLeftInItsGroupIsStillEndedByKill) {
  auto output = makePipe();
  ASSERT_TRUE(output);
  // The shell leaves a grandchild that holds the output pipe, and exits.
  ChildProcess child = startShell("sleep 1000 & echo started", -1, output->writeEnd.get(),
                                  /*ownProcessGroup=*/true);
  output->writeEnd.reset();
  char chunk[16];
  ASSERT_GT(readSome(output->readEnd.get(), chunk).value_or(0), 0u);
  while (!child.ended()) ::usleep(1000);
  EXPECT_GT(child.pid(), 0);  // not reaped: its group is still its own

  child.kill(SIGKILL);
  EXPECT_EQ(child.wait().exitCode, 0);
  EXPECT_TRUE(child.ended());
  std::size_t more = 1;
  while (more > 0) more = readSome(output->readEnd.get(), chunk).value_or(0);
  EXPECT_EQ(more, 0u);
}

TEST(ChildProcess, SigpipeIsBackToItsDefaultInTheChild) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto output = makePipe();
  ASSERT_TRUE(output);
  output->readEnd.reset();  // nobody reads what it writes
  ChildProcess child = startShell("echo lost", -1, output->writeEnd.get());
  output->writeEnd.reset();
  const ChildStatus status = child.wait();
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(status.signal, SIGPIPE);
}

TEST(ChildProcess, ARunningChildIsKilledAndReapedWhenItsOwnerGoes) {
  auto input = makePipe();
  ASSERT_TRUE(input);
  pid_t pid = -1;
  {
    ChildProcess child = startShell("cat", input->readEnd.get());
    pid = child.pid();
  }
  // Reaped already: there is nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace norvo::support
