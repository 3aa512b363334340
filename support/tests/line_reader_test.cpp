#include "norvo/support/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::support {
namespace {

constexpr std::string_view kTooLong = "<too long>";

// Every line the reader hands out, `kTooLong` for each line over the bound; the chunks are
// given one at a time, each followed by taking lines until more are needed.
std::vector<std::string> linesOf(const std::vector<std::string_view>& chunks,
                                 std::size_t maxLineBytes, std::size_t readSize) {
  LineReader reader(maxLineBytes, readSize);
  std::vector<std::string> lines;
  const auto take = [&] {
    for (;;) {
      std::string_view line;
      switch (reader.next(line)) {
        case LineStatus::line:
          lines.emplace_back(line);
          continue;
        case LineStatus::tooLong:
          lines.emplace_back(kTooLong);
          continue;
        case LineStatus::needMore:
        case LineStatus::end:
          return;
      }
    }
  };
  for (const std::string_view chunk : chunks) {
    reader.append(chunk);
    take();
  }
  reader.endInput();
  take();
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineStatus::end);  // and it stays ended
  return lines;
}

struct FramingCase {
  std::string_view name;
  std::vector<std::string_view> chunks;
  std::size_t maxLineBytes;
  std::vector<std::string_view> lines;
};

const FramingCase kFramingCases[] = {
    {"NoInput", {}, 8, {}},
    {"OneLine", {"abc\n"}, 8, {"abc"}},
    {"LastLineWithoutNewline", {"a\nb"}, 8, {"a", "b"}},
    {"EmptyLines", {"\n\n"}, 8, {"", ""}},
    {"CarriageReturnIsKept", {"a\r\n"}, 8, {"a\r"}},
    {"LineAcrossReads", {"ab", "c\nd", "e"}, 8, {"abc", "de"}},
    {"ManyLinesInOneRead", {"a\nbb\nccc\n"}, 8, {"a", "bb", "ccc"}},
    {"AtTheBound", {"abc\n"}, 3, {"abc"}},
    {"OneOverTheBound", {"abcd\nx\n"}, 3, {kTooLong, "x"}},
    {"OverTheBoundAcrossReads", {"ab", "cd", "ef", "\ny\n"}, 3, {kTooLong, "y"}},
    {"AtTheBoundWithoutNewline", {"abc"}, 3, {"abc"}},
    {"OneOverTheBoundWithoutNewline", {"abcd"}, 3, {kTooLong}},
    {"OverTheBoundThenEndAcrossReads", {"ab", "cd", "e"}, 3, {kTooLong}},
    {"LinesAroundALongOne", {"a\nlong", "er\nb\n"}, 3, {"a", kTooLong, "b"}},
};

class LineFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineFraming, CutsLinesAtNewlinesAndTheBound) {
  const FramingCase& c = GetParam();
  const std::vector<std::string> expected(c.lines.begin(), c.lines.end());
  // Reads of one byte make every line cross reads and move within the reader.
  for (const std::size_t readSize : {std::size_t{1}, std::size_t{2}, LineReader::defaultReadSize})
    EXPECT_EQ(linesOf(c.chunks, c.maxLineBytes, readSize), expected) << "read size " << readSize;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineFraming, ::testing::ValuesIn(kFramingCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(LineReader, DropsALongLineAsItComesAndSaysSoBeforeItEnds) {
  constexpr std::size_t kBound = 16;
  constexpr std::size_t kReadSize = 4;
  LineReader reader(kBound, kReadSize);
  std::string_view line;
  for (int i = 0; i < 100; ++i) {
    reader.append("xxxx");
    ASSERT_EQ(reader.next(line), LineStatus::needMore);
    EXPECT_LE(reader.pendingBytes(), kBound);
  }
  EXPECT_TRUE(reader.overflowing());
  reader.append("\nok\n");
  EXPECT_EQ(reader.next(line), LineStatus::tooLong);
  EXPECT_FALSE(reader.overflowing());
  ASSERT_EQ(reader.next(line), LineStatus::line);
  EXPECT_EQ(line, "ok");
}

TEST(LineReader, ReadsAFileDescriptorToItsEnd) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(writeAll(pipe->writeEnd.get(), "first\nsecond"));
  pipe->writeEnd.reset();

  LineReader reader(64);
  std::vector<std::string> lines;
  for (;;) {
    std::string_view line;
    const LineStatus status = reader.next(line);
    if (status == LineStatus::end) break;
    if (status == LineStatus::line) lines.emplace_back(line);
    if (status == LineStatus::needMore) {
      ASSERT_TRUE(reader.readFrom(pipe->readEnd.get()));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(LineReader, ReportsANonBlockingDescriptorWithNothingYet) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fcntl(pipe->readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  LineReader reader(64);
  const auto got = reader.readFrom(pipe->readEnd.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EAGAIN);
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineStatus::needMore);  // not taken for the end of input
}

}  // namespace
}  // namespace norvo::support
