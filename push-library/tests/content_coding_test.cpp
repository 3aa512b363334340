#include "norvo/push/content_coding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "detail/hkdf.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/platform/crypto.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using platform::textOf;

Bytes fromBase64Url(std::string_view text) { return *platform::base64UrlDecode(text); }

// The examples of RFC 8188, section 3.1 (one record of 4096) and 3.2 (records of 25, key id
// "a1", one byte of padding in the first record).
constexpr std::string_view kPlaintext = "I am the walrus";
const Bytes kOneRecordKey = fromBase64Url("yqdlZ-tYemfogSmv7Ws5PQ");
const Bytes kOneRecordBody =
    fromBase64Url("I1BsxtFttlv3u_Oo94xnmwAAEAAA-NAVub2qFgBEuQKRapoZu-IxkIva3MEB1PD-ly8Thjg");
const Bytes kTwoRecordsKey = fromBase64Url("BO3ZVPxUlnLORbVGMpbT1Q");
const Bytes kTwoRecordsBody = fromBase64Url(
    "uNCkWiNYzKTnBN9ji3-qWAAAABkCYTHOG8chz_gnvgOqdGYovxyjuqRyJFjEDyoF1Fvkj6hQPdPHI51OEUKEpgz3SsLWI"
    "qS_uA");

TEST(Aes128gcmKnownAnswer, OneRecordExampleOpens) {
  const auto opened = Aes128gcm::decrypt(kOneRecordKey, kOneRecordBody);
  ASSERT_TRUE(opened.has_value()) << name(opened.error());
  EXPECT_EQ(textOf(*opened), kPlaintext);
}

TEST(Aes128gcmKnownAnswer, OneRecordExampleIsEncryptedByteForByte) {
  const Bytes salt(kOneRecordBody.begin(), kOneRecordBody.begin() + 16);
  EXPECT_EQ(
      Aes128gcm::encryptOneRecord(kOneRecordKey, salt, {}, 4096, platform::bytesOf(kPlaintext)),
      kOneRecordBody);
}

TEST(Aes128gcmKnownAnswer, TwoRecordExampleWithKeyIdAndPaddingOpens) {
  const auto header = Aes128gcm::readHeader(kTwoRecordsBody);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->recordSize, 25u);
  EXPECT_EQ(textOf(header->keyId), "a1");
  const auto opened = Aes128gcm::decrypt(kTwoRecordsKey, kTwoRecordsBody);
  ASSERT_TRUE(opened.has_value()) << name(opened.error());
  EXPECT_EQ(textOf(*opened), kPlaintext);
}

TEST(Aes128gcmEncrypt, RefusesAPlaintextThatDoesNotFitOneRecord) {
  const Bytes salt(16, 1);
  EXPECT_TRUE(Aes128gcm::encryptOneRecord(kOneRecordKey, salt, {}, 18, Bytes(1, 7)).has_value());
  EXPECT_EQ(Aes128gcm::encryptOneRecord(kOneRecordKey, salt, {}, 18, Bytes(2, 7)).error(),
            ContentCodingError::tooLarge);
}

// A body of `records` (each a plaintext with its delimiter and padding, as the test wants
// it), framed and sealed here from the coding's rules, so that bodies the encoder would never
// write can be made.
Bytes sealRecords(const std::vector<Bytes>& records, std::uint32_t recordSize = 4096) {
  const Bytes salt(16, 0x5a);
  const auto prk = detail::hkdfExtract(salt, kOneRecordKey);
  const auto key = platform::SymmetricKey(detail::hkdfExpand(
      prk, platform::bytesOf(std::string_view("Content-Encoding: aes128gcm\0", 28)), 16));
  const auto nonce = detail::hkdfExpand(
      prk, platform::bytesOf(std::string_view("Content-Encoding: nonce\0", 24)), 12);
  Bytes body = salt;
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
  body.push_back(0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Bytes recordNonce(nonce.begin(), nonce.end());
    recordNonce.back() ^= static_cast<std::uint8_t>(i);
    const auto sealed = platform::aesGcmSeal(key, recordNonce, records[i], {});
    body.insert(body.end(), sealed->begin(), sealed->end());
  }
  return body;
}

TEST(Aes128gcmDecrypt, OpensRecordsFramedFromTheRules) {
  const auto opened = Aes128gcm::decrypt(
      kOneRecordKey,
      sealRecords({Bytes{'a', 'b', 1, 0}, Bytes{'c', 1, 0, 0}, Bytes{'d', 2}}, 16 + 4));
  ASSERT_TRUE(opened.has_value()) << name(opened.error());
  EXPECT_EQ(textOf(*opened), "abcd");
}

struct MalformedCase {
  std::string_view name;
  std::function<Bytes()> body;
  Bytes key;
  ContentCodingError expected;
};

Bytes cut(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<MalformedCase> malformedCases() {
  return {
      {"EmptyBody", [] { return Bytes{}; }, kOneRecordKey, ContentCodingError::truncatedHeader},
      {"HeaderCutBeforeKeyIdLength", [] { return cut(kOneRecordBody, 20); }, kOneRecordKey,
       ContentCodingError::truncatedHeader},
      {"HeaderCutInsideKeyId", [] { return cut(kTwoRecordsBody, 22); }, kTwoRecordsKey,
       ContentCodingError::truncatedHeader},
      {"RecordSizeSeventeen",
       [] {
         Bytes body = kOneRecordBody;
         body[16] = body[17] = body[18] = 0, body[19] = 17;
         return body;
       },
       kOneRecordKey, ContentCodingError::recordSizeTooSmall},
      {"NoRecord", [] { return cut(kOneRecordBody, 21); }, kOneRecordKey,
       ContentCodingError::truncatedRecord},
      {"RecordShorterThanTagAndDelimiter", [] { return cut(kOneRecordBody, 21 + 16); },
       kOneRecordKey, ContentCodingError::truncatedRecord},
      {"TagAltered",
       [] {
         Bytes body = kOneRecordBody;
         body.back() ^= 1;
         return body;
       },
       kOneRecordKey, ContentCodingError::authenticationFailure},
      {"SaltAltered",
       [] {
         Bytes body = kOneRecordBody;
         body[0] ^= 1;
         return body;
       },
       kOneRecordKey, ContentCodingError::authenticationFailure},
      {"WrongKey", [] { return kOneRecordBody; }, kTwoRecordsKey,
       ContentCodingError::authenticationFailure},
      {"SecondRecordDropped", [] { return cut(kTwoRecordsBody, 23 + 25); }, kTwoRecordsKey,
       ContentCodingError::finalRecordMissing},
      {"DelimiterNeitherOneNorTwo",
       [] {
         return sealRecords({Bytes{'a', 3, 0}});
       },
       kOneRecordKey, ContentCodingError::missingDelimiter},
      {"AllZeros",
       [] {
         return sealRecords({Bytes{0, 0, 0}});
       },
       kOneRecordKey, ContentCodingError::missingDelimiter},
      {"FirstOfTwoRecordsMarkedLast",
       [] {
         return sealRecords({Bytes{'a', 2}, Bytes{'b', 2}}, 16 + 2);
       },
       kOneRecordKey, ContentCodingError::finalRecordTooEarly},
      {"OnlyRecordMarkedNotLast",
       [] {
         return sealRecords({Bytes{'a', 1}});
       },
       kOneRecordKey, ContentCodingError::finalRecordMissing},
  };
}

class Aes128gcmMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Aes128gcmMalformed, IsRefusedWithItsReason) {
  const MalformedCase& c = GetParam();
  const auto opened = Aes128gcm::decrypt(c.key, c.body());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), c.expected) << name(opened.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, Aes128gcmMalformed, ::testing::ValuesIn(malformedCases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
