#include "norvo/platform/base64.hpp"

#include <gtest/gtest.h>

namespace norvo::platform {
namespace {

struct DecodeCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::string_view> bytes;  // none: refused
};

constexpr DecodeCase kDecodeCases[] = {
    {"Empty", "", ""},
    {"OneByte", "Zg==", "f"},
    {"TwoBytes", "Zm8=", "fo"},
    {"ThreeBytes", "Zm9v", "foo"},
    {"SixBytes", "Zm9vYmFy", "foobar"},
    {"PlusAndSlash", "+/8=", "\xfb\xff"},
    {"MissingPadding", "Zg", std::nullopt},
    {"LengthNotMultipleOfFour", "Zm9vY", std::nullopt},
    {"Space", "Zm9v YmFy", std::nullopt},
    {"TrailingNewline", "Zm9v\n", std::nullopt},
    {"LineBreakInside", "Zm9v\nYmFy", std::nullopt},
    {"Tab", "Zm9v\tYmE=", std::nullopt},
    {"UrlSafeAlphabet", "-_8=", std::nullopt},
    {"PaddingInMiddle", "Zg==Zm9v", std::nullopt},
    {"PaddingBeforeData", "Z=g=", std::nullopt},
    {"ThreePads", "Z===", std::nullopt},
    {"OnlyPads", "====", std::nullopt},
    {"NonZeroTrailingBits", "Zh==", std::nullopt},
    {"NonZeroTrailingBitsTwoBytes", "Zm9=", std::nullopt},
    {"NulByte", std::string_view("Zm9\0", 4), std::nullopt},
    {"HighByte", "Zm9\xff", std::nullopt},
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, IsStrict) {
  const DecodeCase& c = GetParam();
  const auto decoded = base64Decode(c.text);
  ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
  if (c.bytes) {
    EXPECT_EQ(textOf(*decoded), *c.bytes);
    EXPECT_EQ(base64Encode(*decoded), c.text);  // one text per byte string
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes bytes;
  for (int i = 0; i < 300; ++i) {
    const auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
}

TEST(Base64Url, UsesTheUrlSafeAlphabetWithoutPadding) {
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64UrlEncode(Bytes{}), "");
  EXPECT_EQ(base64UrlEncode(bytesOf("foobar")), "Zm9vYmFy");
}

constexpr DecodeCase kUrlDecodeCases[] = {
    {"Empty", "", ""},
    {"OneByteUnpadded", "Zg", "f"},
    {"OneBytePadded", "Zg==", "f"},
    {"TwoBytesUnpadded", "Zm8", "fo"},
    {"UrlSafeAlphabet", "-_8", "\xfb\xff"},
    {"StandardAlphabet", "+/8", std::nullopt},
    {"LoneCharacter", "Z", std::nullopt},
    {"PaddingNotCompletingAGroup", "Zg=", std::nullopt},
    {"PaddingInMiddle", "Zg==Zm9v", std::nullopt},
    {"Space", "Zm9v YmFy", std::nullopt},
    {"NonZeroTrailingBits", "Zh", std::nullopt},
};

class Base64UrlDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64UrlDecode, IsStrict) {
  const DecodeCase& c = GetParam();
  const auto decoded = base64UrlDecode(c.text);
  const auto secret = base64UrlDecodeSecret(c.text);
  ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
  ASSERT_EQ(secret.has_value(), c.bytes.has_value());
  if (c.bytes) {
    EXPECT_EQ(textOf(*decoded), *c.bytes);
    EXPECT_EQ(textOf(*secret), *c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64UrlDecode, ::testing::ValuesIn(kUrlDecodeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Base64Url, DecodesWhatItEncodes) {
  Bytes bytes;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << i;
    bytes.push_back(static_cast<std::uint8_t>(i * 53 + 7));
  }
}

}  // namespace
}  // namespace norvo::platform
