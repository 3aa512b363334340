#include "norvo/support/read_some.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::support {
namespace {

TEST(ReadSome, ReadsWhatIsThereAndThenTheEnd) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(writeAll(pipe->writeEnd.get(), "abc"));
  pipe->writeEnd.reset();
  char space[16];
  const auto got = readSome(pipe->readEnd.get(), space);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(space, *got), "abc");
  EXPECT_EQ(readSome(pipe->readEnd.get(), space), 0u);
}

TEST(ReadSome, ANonBlockingDescriptorWithNothingYetFailsUnlessToldToWait) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fcntl(pipe->readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  char space[16];
  const auto empty = readSome(pipe->readEnd.get(), space);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), EAGAIN);

  // Told to wait, it reads what comes; here it is there already, so nothing waits on time.
  ASSERT_TRUE(writeAll(pipe->writeEnd.get(), "x"));
  EXPECT_EQ(readSome(pipe->readEnd.get(), space, /*waitWhenNotReady=*/true), 1u);
}

TEST(ReadSome, AClosedDescriptorGivesItsError) {
  char space[4];
  const auto got = readSome(-1, space);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EBADF);
}

}  // namespace
}  // namespace norvo::support
