#include "norvo/platform/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "test_vectors.hpp"

namespace norvo::platform {
namespace {

using testing::hex;
using testing::readVectorFile;

struct GcmCase {
  std::string name;
  Bytes key, nonce, aad, plaintext, ciphertext, tag;
  bool valid;
};

// The cases with the key and tag sizes this system uses: 256-bit key, 128-bit tag, nonces of
// every length, since opening takes whatever nonce an envelope carries (senders write 96 bits).
std::vector<GcmCase> gcmCases() {
  std::vector<GcmCase> cases;
  const auto wycheproof = readVectorFile("aes_gcm_test.json");
  for (const auto& group : wycheproof.at("testGroups").as_array()) {
    if (group.at("keySize").as_int64() != 256 || group.at("tagSize").as_int64() != 128) continue;
    for (const auto& t : group.at("tests").as_array())
      cases.push_back({"wycheproof_" + std::to_string(t.at("tcId").as_int64()), hex(t.at("key")),
                       hex(t.at("iv")), hex(t.at("aad")), hex(t.at("msg")), hex(t.at("ct")),
                       hex(t.at("tag")), t.at("result").as_string() == "valid"});
  }
  const auto spec = readVectorFile("gcm_spec_256.json");
  for (const auto& t : spec.at("tests").as_array()) {
    cases.push_back({"gcm_" + std::to_string(t.at("tcId").as_int64()), hex(t.at("key")),
                     hex(t.at("iv")), hex(t.at("aad")), hex(t.at("plaintext")),
                     hex(t.at("ciphertext")), hex(t.at("tag")), true});
  }
  return cases;
}

// OpenSSL's AES-GCM takes nonces of 1 to 128 bytes.
constexpr std::size_t kLongestNonce = 128;

class AesGcmVectors : public ::testing::TestWithParam<GcmCase> {};

TEST_P(AesGcmVectors, SealsToTheVectorAndOpensBackOrRefuses) {
  const GcmCase& c = GetParam();
  const SymmetricKey key(c.key);
  const auto opened = aesGcmOpen(key, c.nonce, c.ciphertext, c.tag, c.aad);
  if (c.nonce.size() > kLongestNonce) {
    // Beyond OpenSSL's limit: refused both ways, which opening reports as not authentic.
    EXPECT_EQ(opened.error(), CryptoError::invalidNonce);
    EXPECT_EQ(aesGcmSeal(key, c.nonce, c.plaintext, c.aad).error(), CryptoError::invalidNonce);
    return;
  }
  if (c.valid) {
    Bytes expected = c.ciphertext;
    expected.insert(expected.end(), c.tag.begin(), c.tag.end());
    const auto sealed = aesGcmSeal(key, c.nonce, c.plaintext, c.aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, expected);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), c.plaintext);
  } else {
    ASSERT_FALSE(opened.has_value());
    // The empty nonce is refused before any tag is computed; every other case fails the tag.
    EXPECT_EQ(opened.error(),
              c.nonce.empty() ? CryptoError::invalidNonce : CryptoError::authenticationFailure);
  }
}

INSTANTIATE_TEST_SUITE_P(Published, AesGcmVectors, ::testing::ValuesIn(gcmCases()),
                         [](const auto& tc) { return tc.param.name; });

TEST(AesGcmVectorsCoverage, ReadsEveryRelevantCase) {
  // 105 Wycheproof cases with 256-bit keys (76 valid, 29 invalid; 39 of them with nonces
  // other than 96 bits, from 0 to 2056 bits, the one of 2056 bits beyond OpenSSL's limit) and
  // the six 256-bit cases of the GCM paper (two with 64- and 480-bit nonces).
  const auto cases = gcmCases();
  EXPECT_EQ(cases.size(), 111u);
  EXPECT_EQ(std::count_if(cases.begin(), cases.end(), [](const GcmCase& c) { return !c.valid; }),
            29);
  EXPECT_EQ(std::count_if(cases.begin(), cases.end(),
                          [](const GcmCase& c) { return c.nonce.size() != 12; }),
            41);
  EXPECT_EQ(std::count_if(cases.begin(), cases.end(),
                          [](const GcmCase& c) { return c.nonce.size() > kLongestNonce; }),
            1);
}

TEST(AesGcm, RefusesWhatThePrimitiveRefuses) {
  const SymmetricKey key(Bytes(32, 7));
  const Bytes nonce(12, 1), tag(16, 0), empty;
  EXPECT_EQ(aesGcmSeal(key, empty, Bytes{1, 2}, empty).error(), CryptoError::invalidNonce);
  EXPECT_EQ(aesGcmOpen(key, empty, Bytes{1, 2}, tag, empty).error(), CryptoError::invalidNonce);
  EXPECT_EQ(aesGcmSeal(SymmetricKey(Bytes(31, 7)), nonce, Bytes{1}, empty).error(),
            CryptoError::invalidKeySize);
  EXPECT_EQ(aesGcmOpen(key, nonce, Bytes{}, Bytes(15, 0), empty).error(),
            CryptoError::authenticationFailure);
}

TEST(AesGcm, AcceptsOtherAesKeySizesAndNonceLengths) {
  for (std::size_t keyBytes : {16u, 24u, 32u}) {
    const SymmetricKey key(Bytes(keyBytes, 3));
    for (std::size_t nonceBytes : {1u, 8u, 12u, 60u}) {
      const Bytes nonce(nonceBytes, 9), aad{1, 2, 3}, plaintext{4, 5, 6, 7};
      const auto sealed = aesGcmSeal(key, nonce, plaintext, aad);
      ASSERT_TRUE(sealed.has_value()) << keyBytes << "/" << nonceBytes;
      const ByteView view(*sealed);
      const auto opened = aesGcmOpen(key, nonce, view.first(4), view.last(16), aad);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
    }
  }
}

TEST(HmacSha256, AgreesWithRfc4231) {
  const auto rfc = readVectorFile("rfc4231_hmac_sha256.json");
  int checked = 0;
  for (const auto& t : rfc.at("tests").as_array()) {
    const auto code = hmacSha256(SymmetricKey(hex(t.at("key"))), hex(t.at("data")));
    EXPECT_EQ(Bytes(code.begin(), code.end()), hex(t.at("mac"))) << t.at("case");
    ++checked;
  }
  EXPECT_EQ(checked, 7);
}

TEST(HmacSha256, AgreesWithWycheproofFullLengthTags) {
  const auto wycheproof = readVectorFile("hmac_sha256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : wycheproof.at("testGroups").as_array()) {
    if (group.at("tagSize").as_int64() != 256) continue;
    for (const auto& t : group.at("tests").as_array()) {
      const auto code = hmacSha256(SymmetricKey(hex(t.at("key"))), hex(t.at("msg")));
      const bool matches = constantTimeEqual(code, hex(t.at("tag")));
      if (t.at("result").as_string() == "valid") {
        EXPECT_TRUE(matches) << "tcId " << t.at("tcId");
        ++valid;
      } else {
        EXPECT_FALSE(matches) << "tcId " << t.at("tcId");
        ++invalid;
      }
    }
  }
  EXPECT_EQ(valid, 33);
  EXPECT_EQ(invalid, 54);
}

TEST(HmacSha256, TakesAnEmptyKey) {
  // Known value: HMAC-SHA-256 with an empty key over an empty message.
  const auto code = hmacSha256(SymmetricKey(Bytes{}), Bytes{});
  EXPECT_EQ(
      Bytes(code.begin(), code.end()),
      hex(boost::json::value("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")));
}

TEST(SymmetricKey, RandomKeysDifferAndHaveTheAskedLength) {
  const auto a = SymmetricKey::random(32), b = SymmetricKey::random(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bitCount(), 256u);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == SymmetricKey(a->secretBytes()));
}

// A configuration OpenSSL refuses to start with: a provider that is not there, diagnostics on.
// Read, it leaves every primitive failing; skipped, it changes nothing.
std::string writeBreakingConfiguration() {
  const auto path = std::filesystem::path(::testing::TempDir()) / "norvo-breaking-openssl.cnf";
  std::ofstream(path) << "config_diagnostics = 1\n"
                         "openssl_conf = start\n"
                         "[start]\n"
                         "providers = providers\n"
                         "[providers]\n"
                         "missing = missing\n"
                         "[missing]\n"
                         "module = /nonexistent/norvo-missing-provider.so\n"
                         "activate = 1\n";
  return path.string();
}

// Exit code 0 when sealing, opening, HMAC and the generator all work, 1 otherwise.
[[noreturn]] void exitWithPrimitivesWorking() {
  const SymmetricKey key(Bytes(32, 5));
  const Bytes nonce(12, 6), plaintext{1, 2, 3};
  const auto sealed = aesGcmSeal(key, nonce, plaintext, {});
  const bool works =
      sealed.has_value() &&
      aesGcmOpen(key, nonce, ByteView(*sealed).first(3), ByteView(*sealed).last(16), {})
          .has_value() &&
      randomBytes(16).has_value() && hmacSha256(key, plaintext) != std::array<std::uint8_t, 32>{};
  std::_Exit(works ? 0 : 1);
}

struct UuidCase {
  std::string_view name;
  HexCase letters;
  std::string_view digits;  // the only letters and digits it may hold
};

const UuidCase kUuidCases[] = {
    {/*name=*/"Lower", /*letters=*/HexCase::lower, /*digits=*/"0123456789abcdef"},
    {/*name=*/"Upper", /*letters=*/HexCase::upper, /*digits=*/"0123456789ABCDEF"},
};

class RandomUuid : public ::testing::TestWithParam<UuidCase> {};

TEST_P(RandomUuid, IsVersionFourInTheCaseAskedFor) {
  const UuidCase& c = GetParam();
  const auto first = randomUuid(c.letters);
  const auto second = randomUuid(c.letters);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  for (const std::string& uuid : {*first, *second}) {
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(uuid[i], '-') << uuid;
      } else {
        EXPECT_NE(c.digits.find(uuid[i]), std::string_view::npos) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;  // the version: random
    // The variant: the two high bits of the ninth byte are 10.
    EXPECT_NE(c.digits.substr(8, 4).find(uuid[19]), std::string_view::npos) << uuid;
  }
}

// A source hands out its block a UUID at a time: past the end of one block the next still
// gives well-formed, distinct identifiers.
TEST(UuidSource, GivesDistinctVersionFourIdsAcrossBlocks) {
  UuidSource source;
  std::set<std::string> seen;
  for (int i = 0; i < 130; ++i) {
    const auto uuid = source.next(HexCase::upper);
    ASSERT_TRUE(uuid.has_value());
    ASSERT_EQ(uuid->size(), 36u) << *uuid;
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    EXPECT_NE(std::string_view("89AB").find((*uuid)[19]), std::string_view::npos) << *uuid;
    EXPECT_TRUE(seen.insert(*uuid).second) << "repeated: " << *uuid;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomUuid, ::testing::ValuesIn(kUuidCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct StartCase {
  std::string_view name;
  bool startWithoutConfiguration;
  int exitCode;  // 0: the primitives work despite the configuration
};

const StartCase kStartCases[] = {
    {/*name=*/"DefaultStartReadsTheConfiguration", /*startWithoutConfiguration=*/false,
     /*exitCode=*/1},
    {/*name=*/"StartWithoutConfigurationSkipsIt", /*startWithoutConfiguration=*/true,
     /*exitCode=*/0},
};

class CryptoStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(CryptoStart, ReadsTheSystemConfigurationOnlyWhenAskedTo) {
  // OpenSSL starts once per process: each case runs in a process of its own, started afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string configuration = writeBreakingConfiguration();
  const StartCase& c = GetParam();
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_CONF", configuration.c_str(), 1);
        if (c.startWithoutConfiguration && !startCryptoWithoutConfiguration()) std::_Exit(2);
        exitWithPrimitivesWorking();
      },
      ::testing::ExitedWithCode(c.exitCode), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::platform
