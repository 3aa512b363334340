/*
 * Exercises writeAll on real pipes: a text too large for the pipe, sent in blocking and
 * non-blocking mode to a forked reader, and the two failures, a closed read end and a full pipe
 * nobody drains. Pipe ends are closed in a set order, since end of input and EPIPE depend on who
 * still holds a copy.
 */
#include "norvo/support/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/read_some.hpp"

namespace norvo::support {
namespace {

// A read error ends the loop like end of input does, so it shows up as a text that is too short.
std::string readToEnd(int fileDescriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const auto got = readSome(fileDescriptor, chunk);
    if (!got || *got == 0) return text;
    text.append(chunk, *got);
  }
}

// Larger than the pipe's buffer: a reader process takes it while writeAll goes on, through
// partial writes on a blocking pipe, or, on a non-blocking one, by waiting for room.
void expectWholeTextArrives(bool nonBlocking) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  if (nonBlocking) {
    ASSERT_EQ(::fcntl(pipe->writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  }
  // Built before the fork, so the child has its own copy of these 1,048,576 bytes to compare with.
  const std::string text(1 << 20, 'x');
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The child's copy of the write end must go first: while it is open, the read never sees end
    // of input. `_exit` then leaves without running the parent's test machinery in the child.
    pipe->writeEnd.reset();
    ::_exit(readToEnd(pipe->readEnd.get()) == text ? 0 : 1);
  }
  pipe->readEnd.reset();
  EXPECT_TRUE(writeAll(pipe->writeEnd.get(), text, /*waitWhenNotReady=*/nonBlocking));
  // Gives the reader its end of input. Waiting for the child before this would hang, each process
  // waiting for the other.
  pipe->writeEnd.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAtOnce) { expectWholeTextArrives(/*nonBlocking=*/false); }

TEST(WriteAll, WaitsForRoomOnANonBlockingPipeWhenToldTo) {
  expectWholeTextArrives(/*nonBlocking=*/true);
}

TEST(WriteAll, AReaderThatIsGoneIsEpipe) {
  struct sigaction ignore {
  }, previous{};
  // By default SIGPIPE would kill the test process before the write could return EPIPE.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  pipe->readEnd.reset();
  const auto written = writeAll(pipe->writeEnd.get(), "line\n");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
  EXPECT_EQ(errno, EPIPE);
}

TEST(WriteAll, AFullNonBlockingPipeFailsWithEagain) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fcntl(pipe->writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string text(1 << 20, 'x');
  // Waiting is not asked for here, and the read end stays open but unread, so the pipe fills up
  // and the error is EAGAIN rather than EPIPE.
  const auto written = writeAll(pipe->writeEnd.get(), text);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EAGAIN);
}

}  // namespace
}  // namespace norvo::support
