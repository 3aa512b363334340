// Framing the input: lines from a real pipe in whatever pieces they come, and the bound on
// how much of one line is kept.

#include "norvo/desktop/payload_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/pipe.hpp"

namespace norvo::desktop {

void PrintTo(const PayloadLines::Line& line, std::ostream* os) {
  *os << (line.tooLong ? std::string("(too long)") : '"' + line.text + '"');
}

namespace {

using Line = PayloadLines::Line;

const Line kTooLong{{}, /*tooLong=*/true};
// Small, so that the cases show the bound byte by byte.
constexpr std::size_t kBound = 8;

struct FramingCase {
  std::string_view name;
  std::vector<std::string> writes;  // each read by one `read` before the next is written
  std::vector<Line> lines;
  std::optional<std::string> rest;  // the last line, once the writer is gone
};

const FramingCase kFramingCases[] = {
    {"OneLine", {"abc\n"}, {{"abc"}}, std::nullopt},
    {"ManyLinesInOneRead", {"a\nb\nc\n"}, {{"a"}, {"b"}, {"c"}}, std::nullopt},
    {"LineInPieces", {"ab", "c", "d\n"}, {{"abcd"}}, std::nullopt},
    {"CarriageReturnBeforeTheEndDropped", {"a\r\n", "b\r"}, {{"a"}}, "b"},
    {"EmptyLinesAreLines", {"\n\r\n"}, {{""}, {""}}, std::nullopt},
    {"LastLineWithoutBreak", {"a\nbc"}, {{"a"}}, "bc"},
    {"LineAtTheBoundInPieces", {"abcd", "efgh", "\n"}, {{"abcdefgh"}}, std::nullopt},
    {"OneByteOverTheBoundIsRefused",
     {"abcd", "efghi", "\nnext\n"},
     {kTooLong, {"next"}},
     std::nullopt},
    {"TooLongLineIsDroppedUpToItsEnd",
     {"abcdefghi", "jklmnopqr", "stu\nnext\n"},
     {kTooLong, {"next"}},
     std::nullopt},
    {"LinesBeforeATooLongOneComeFirst", {"a\nabcdefghi"}, {{"a"}, kTooLong}, std::nullopt},
    {"TooLongLastLineLeavesNoRest", {"abcdefghi"}, {kTooLong}, std::nullopt},
    // The bound is exact: an end in the same read as the bytes past it does not save the line.
    {"LineEndingInTheSameReadIsRefusedAllTheSame",
     {"abcdefghij\n", "next\n"},
     {kTooLong, {"next"}},
     std::nullopt},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, GivesTheLinesInOrderAndTheRestAtTheEnd) {
  const FramingCase& c = GetParam();
  testing::Pipe pipe;
  PayloadLines input(pipe.reader(), kBound);
  std::vector<Line> lines;
  for (const std::string& piece : c.writes) {
    pipe.write(piece);
    ASSERT_EQ(input.read(), PayloadLines::Read::data);
    while (auto line = input.next()) lines.push_back(std::move(*line));
  }
  pipe.closeWriter();
  EXPECT_EQ(input.read(), PayloadLines::Read::ended);
  EXPECT_EQ(input.next(), std::nullopt);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(input.rest(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A line of `length` bytes written in two pieces, each well within the pipe's buffer, then
// its end, framed with the default bound.
std::vector<Line> framedWithDefaultBound(std::size_t length) {
  testing::Pipe pipe;
  PayloadLines input(pipe.reader());
  std::vector<Line> lines;
  const std::size_t half = length / 2;
  for (const std::string& piece :
       {std::string(half, 'x'), std::string(length - half, 'x'), std::string("\n")}) {
    pipe.write(piece);
    if (input.read() != PayloadLines::Read::data) ADD_FAILURE() << "no data read";
    while (auto line = input.next()) lines.push_back(std::move(*line));
  }
  return lines;
}

TEST(PayloadLinesTest, DefaultBoundIsTheRuntimesLongestLine) {
  const std::size_t bound = platform::maxPayloadLineBytes;
  EXPECT_EQ(framedWithDefaultBound(bound), std::vector<Line>{Line{std::string(bound, 'x')}});
  EXPECT_EQ(framedWithDefaultBound(bound + 1), std::vector<Line>{kTooLong});
}

// What a writer that went away left of a line, and whether it counts as cut short: once, and
// never for a line already told as too long.
struct CutCase {
  std::string_view name;
  std::string written;
  bool cut;
};

const CutCase kCutCases[] = {
    {"NothingLeft", "a\n", false},
    {"HalfALine", "a\nhal", true},
    {"TooLongAlreadyTold", "abcdefghijk", false},
};

class CutLineTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLineTest, ADroppedLineIsToldOnceAndTheNextWriterStartsAfresh) {
  const CutCase& c = GetParam();
  testing::Pipe pipe;
  PayloadLines input(pipe.reader(), kBound);
  pipe.write(c.written);
  ASSERT_EQ(input.read(), PayloadLines::Read::data);
  while (input.next()) {
  }
  EXPECT_EQ(input.dropCutLine(), c.cut);
  EXPECT_FALSE(input.dropCutLine());
  pipe.write("next\n");
  ASSERT_EQ(input.read(), PayloadLines::Read::data);
  EXPECT_EQ(input.next(), Line{"next"});
}

INSTANTIATE_TEST_SUITE_P(Cases, CutLineTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::desktop
