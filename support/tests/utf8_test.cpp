/*
 * Checks UTF-8 validation, decoding and encoding against one another. A table of well-formed and
 * malformed byte strings feeds one parameterized test, which decodes each accepted text and
 * encodes it back to the same bytes. Two plain tests then cover reading a single leading code
 * point, and the round trip of the whole code point range.
 */
#include "norvo/support/utf8.hpp"

#include <gtest/gtest.h>

namespace norvo::support {
namespace {

// `name` becomes part of the GoogleTest name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Utf8Case {
  std::string_view name;
  std::string_view text;
  bool valid;
};

// Each malformed row breaks one rule. C0 AF would decode to 0x2F, which a single byte already
// encodes; ED A0 80 would be the surrogate D800; F4 90 80 80 would be 0x110000, one past the
// largest code point. A text with a NUL needs its length given, as "a\0b" does, or the view ends
// at the NUL.
constexpr Utf8Case kUtf8Cases[] = {
    {"Empty", "", true},
    {"Ascii", "plain text, long enough for the eight-byte path", true},
    {"TwoBytes", "\xC3\xA9", true},
    {"ThreeBytes", "\xE2\x82\xAC", true},
    {"FourBytes", "\xF0\x9F\x98\x80", true},
    {"LargestCodePoint", "\xF4\x8F\xBF\xBF", true},
    {"NulIsText", std::string_view("a\0b", 3), true},
    {"AsciiThenMultiByteAfterEightBytes", "12345678\xC3\xA9", true},
    {"LoneContinuation", "\x80", false},
    {"OverlongTwoBytes", "\xC0\xAF", false},
    {"OverlongC1", "\xC1\xBF", false},
    {"OverlongThreeBytes", "\xE0\x80\xAF", false},
    {"OverlongFourBytes", "\xF0\x80\x80\xAF", false},
    {"Surrogate", "\xED\xA0\x80", false},
    {"AboveLargest", "\xF4\x90\x80\x80", false},
    {"LeadF5", "\xF5\x80\x80\x80", false},
    {"ByteFF", "\xFF", false},
    {"CutShort", "\xE2\x82", false},
    {"CutShortAtTheEndOfLongText", "12345678\xF0\x9F\x98", false},
    {"BadContinuation", "\xE2\x28\xA1", false},
    {"BadThirdByte", "\xF0\x9F\x28\x80", false},
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidationAndDecodingAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(isValidUtf8(c.text), c.valid);
  const auto decoded = decodeUtf8(c.text);
  ASSERT_EQ(decoded.has_value(), c.valid);
  // Malformed rows end here: they have no code points to encode back.
  if (!decoded) return;
  std::string encoded;
  for (const char32_t codePoint : *decoded) appendUtf8(encoded, codePoint);
  EXPECT_EQ(encoded, c.text);  // one encoding per code point
}

// These run as Cases/Utf8, so the plain tests below can share the suite name Utf8.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Utf8, FirstCodePointGivesValueAndLength) {
  const auto euro = firstCodePoint("\xE2\x82\xAC and more");
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->value, U'\u20AC');
  EXPECT_EQ(euro->length, 3u);
  EXPECT_FALSE(firstCodePoint(""));
  // E2 announces three bytes and only two are there.
  EXPECT_FALSE(firstCodePoint("\xE2\x82"));
}

TEST(Utf8, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not encodable code points, so they are left out of the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    appendUtf8(text, c);
    const auto first = firstCodePoint(text);
    ASSERT_TRUE(first) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(first->value, c);
    ASSERT_EQ(first->length, text.size());
    ASSERT_TRUE(isValidUtf8(text));
  }
}

}  // namespace
}  // namespace norvo::support
