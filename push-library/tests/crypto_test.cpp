#include "norvo/push/crypto.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using platform::SymmetricKey;
using testing::at;
using testing::keyFilledWith;
using testing::sampleMessage;
using testing::sealMessage;

const SymmetricKey kKey = keyFilledWith(0x11);
constexpr double kSent = 1'700'000'000;

TEST(PushCryptoRoundTrip, SealThenOpenGivesAnEqualMessage) {
  const PushMessage message = sampleMessage();
  const std::string json = message.toJson();
  const Bytes nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const auto envelope = PushCrypto::seal(platform::bytesOf(json), "k1", kKey, nonce);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->version, 1);
  EXPECT_EQ(envelope->keyID, "k1");
  EXPECT_EQ(envelope->nonce, nonce);
  EXPECT_EQ(envelope->ciphertext.size(), json.size() + PushCrypto::tagLength);
  EXPECT_EQ(PushCrypto::open(*envelope, kKey, at(kSent + 60)), message);
}

TEST(PushCryptoRoundTrip, EveryScriptSurvivesByteForByte) {
  PushMessage message = sampleMessage();
  message.title = "Ça va? 你好 مرحبا Привет 🙂🏳️‍🌈";
  message.body = "a\u0000b\u200dc\U0010FFFF";
  const auto opened = PushCrypto::open(sealMessage(message, "k", kKey), kKey, at(kSent));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->title, message.title);
  EXPECT_EQ(opened->body, message.body);
}

TEST(PushCryptoSeal, PassesOnThePrimitivesError) {
  EXPECT_EQ(PushCrypto::seal(Bytes{1}, "k", kKey, Bytes{}).error(),
            platform::CryptoError::invalidNonce);
  EXPECT_EQ(PushCrypto::seal(Bytes{1}, "k", keyFilledWith(1, 20), Bytes(12, 0)).error(),
            platform::CryptoError::invalidKeySize);
  // Other AES key sizes seal, but only 256-bit keys open.
  const SymmetricKey shortKey = keyFilledWith(1, 16);
  const auto sealed =
      PushCrypto::seal(platform::bytesOf(sampleMessage().toJson()), "k", shortKey, Bytes(12, 0));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(PushCrypto::open(*sealed, shortKey, at(kSent)).error(), PushOpenError::malformed);
}

// Each check, made to fail on its own, gives its own error in its own order.
struct OpenCase {
  std::string_view name;
  std::function<void(PushEnvelope&)> alterEnvelope;
  SymmetricKey key;
  PushOpenError expected;
};

PushEnvelope sealedSample() { return sealMessage(sampleMessage(), "k1", kKey); }

// Seals arbitrary plaintext under kKey, for plaintexts that are not messages.
PushEnvelope sealedText(std::string_view text) {
  return *PushCrypto::seal(platform::bytesOf(text), "k1", kKey, Bytes(12, 3));
}

const auto flipBit = [](Bytes& bytes, std::size_t index) { bytes[index] ^= 0x01; };

std::vector<OpenCase> openCases() {
  return {
      {"Version2WithWrongKey", [](PushEnvelope& e) { e.version = 2; }, keyFilledWith(0x22),
       PushOpenError::unsupportedVersion},
      {"Version2WithShortCiphertext",
       [](PushEnvelope& e) { e.version = 2, e.ciphertext = Bytes(3, 0); }, kKey,
       PushOpenError::unsupportedVersion},
      {"Version0", [](PushEnvelope& e) { e.version = 0; }, kKey, PushOpenError::unsupportedVersion},
      {"Ciphertext15Bytes", [](PushEnvelope& e) { e.ciphertext.resize(15); }, kKey,
       PushOpenError::malformed},
      {"Key128Bits", [](PushEnvelope&) {}, keyFilledWith(0x11, 16), PushOpenError::malformed},
      {"Key128BitsAndEmptyNonce", [](PushEnvelope& e) { e.nonce.clear(); }, keyFilledWith(0x11, 16),
       PushOpenError::malformed},
      {"EmptyKey", [](PushEnvelope&) {}, keyFilledWith(0, 0), PushOpenError::malformed},
      {"EmptyNonce", [](PushEnvelope& e) { e.nonce.clear(); }, kKey,
       PushOpenError::authenticationFailed},
      {"WrongKey", [](PushEnvelope&) {}, keyFilledWith(0x22), PushOpenError::authenticationFailed},
      {"NonceBitFlipped", [](PushEnvelope& e) { flipBit(e.nonce, 0); }, kKey,
       PushOpenError::authenticationFailed},
      {"NonceTruncated", [](PushEnvelope& e) { e.nonce.resize(11); }, kKey,
       PushOpenError::authenticationFailed},
      {"EncryptedBitFlipped", [](PushEnvelope& e) { flipBit(e.ciphertext, 0); }, kKey,
       PushOpenError::authenticationFailed},
      {"TagBitFlipped", [](PushEnvelope& e) { flipBit(e.ciphertext, e.ciphertext.size() - 1); },
       kKey, PushOpenError::authenticationFailed},
      {"KeyIDChanged", [](PushEnvelope& e) { e.keyID = "k2"; }, kKey,
       PushOpenError::authenticationFailed},
      {"OnlyTheTag",
       [](PushEnvelope& e) { e.ciphertext.erase(e.ciphertext.begin(), e.ciphertext.end() - 16); },
       kKey, PushOpenError::authenticationFailed},
      {"EmptyPlaintext", [](PushEnvelope& e) { e = sealedText(""); }, kKey,
       PushOpenError::malformed},
      {"PlaintextWithoutOrigin",
       [](PushEnvelope& e) { e = sealedText(R"({"title":"T","body":"B"})"); }, kKey,
       PushOpenError::malformed},
      {"PlaintextNotUtf8",
       [](PushEnvelope& e) {
         e = sealedText("{\"title\":\"\xc3\",\"body\":\"B\",\"origin\":\"o\"}");
       },
       kKey, PushOpenError::malformed},
      {"PlaintextArray", [](PushEnvelope& e) { e = sealedText("[]"); }, kKey,
       PushOpenError::malformed},
      {"Stale",
       [](PushEnvelope& e) {
         PushMessage old = sampleMessage();
         old.at = static_cast<std::int64_t>(kSent) - 604801;
         e = sealMessage(old, "k1", kKey);
       },
       kKey, PushOpenError::stale},
  };
}

class PushCryptoOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PushCryptoOpen, ReportsTheFirstFailingCheck) {
  PushEnvelope envelope = sealedSample();
  GetParam().alterEnvelope(envelope);
  const auto opened = PushCrypto::open(envelope, GetParam().key, at(kSent));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCryptoOpen, ::testing::ValuesIn(openCases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PushCryptoOpen, TagOnlyCiphertextThatVerifiesIsAnEmptyPlaintext) {
  // Exactly 16 bytes passes the length check and decrypts to nothing, which is no message.
  const PushEnvelope envelope = sealedText("");
  EXPECT_EQ(envelope.ciphertext.size(), 16u);
  EXPECT_EQ(PushCrypto::open(envelope, kKey, at(kSent)).error(), PushOpenError::malformed);
}

struct FreshnessCase {
  std::string_view name;
  std::optional<std::int64_t> sentAt;
  double now;
  bool opens;
};

const FreshnessCase kFreshnessCases[] = {
    {"ExactlySevenDays", 1'700'000'000, 1'700'000'000 + 604800.0, true},
    {"HalfASecondLater", 1'700'000'000, 1'700'000'000 + 604800.5, false},
    {"OneNanosecondLater", 1'700'000'000, 1'700'000'000 + 604800.000001, false},
    {"AYearInTheFuture", 1'700'000'000, 1'700'000'000 - 31'536'000.0, true},
    {"FarFuture", INT64_MAX, 0, true},
    {"FarPast", INT64_MIN, 1'700'000'000, false},
    {"NoAtAtEpoch", std::nullopt, 0, true},
    {"NoAtFarLater", std::nullopt, 9.0e9, true},
};

class PushCryptoFreshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(PushCryptoFreshness, OpensWithinSevenDays) {
  PushMessage message = sampleMessage();
  message.at = GetParam().sentAt;
  const auto opened = PushCrypto::open(sealMessage(message, "k1", kKey), kKey, at(GetParam().now));
  if (GetParam().opens) {
    EXPECT_EQ(opened, message);
  } else {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), PushOpenError::stale);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCryptoFreshness, ::testing::ValuesIn(kFreshnessCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo
