#include "norvo/support/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace norvo::support {
namespace {

bool isOpen(int fileDescriptor) { return ::fcntl(fileDescriptor, F_GETFD) != -1; }

int openDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, ClosesWhatItHoldsWhenDestroyed) {
  int raw = -1;
  {
    const FileDescriptor held(openDevNull());
    raw = held.get();
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(FileDescriptor, ReleaseGivesItUpOpen) {
  FileDescriptor held(openDevNull());
  const int raw = held.release();
  EXPECT_FALSE(held.valid());
  EXPECT_EQ(held.get(), -1);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(FileDescriptor, MovingHandsOverOwnershipAndResetClosesTheOldOne) {
  FileDescriptor first(openDevNull());
  const int raw = first.get();
  FileDescriptor second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.get(), raw);

  FileDescriptor third(openDevNull());
  const int other = third.get();
  third = std::move(second);
  EXPECT_FALSE(isOpen(other));
  EXPECT_EQ(third.get(), raw);
  third.reset();
  EXPECT_FALSE(isOpen(raw));
}

TEST(FileDescriptor, NegativeIsNone) {
  const FileDescriptor none(-5);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.get(), -1);
}

TEST(MakePipe, BothEndsCloseOnExec) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  EXPECT_NE(::fcntl(pipe->readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pipe->writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace norvo::support
