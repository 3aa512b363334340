#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "norvo/platform/base64.hpp"
#include "norvo/push/vapid_authorizer.hpp"
#include "norvo/push/vapid_key.hpp"

namespace norvo {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// What a push service does with a token: splits it, checks the signature over the first two
// parts with the public key of "k", and reads the claims. Written on OpenSSL directly, not
// on the library's key type.
struct CheckedToken {
  bool signatureValid = false;
  boost::json::value header;
  boost::json::value claims;
};

bool verifyEs256(std::string_view publicKeyText, std::string_view signed_, const Bytes& raw) {
  const Bytes point = *platform::base64UrlDecode(publicKeyText);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(raw.data(), 32, nullptr),
                 BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(signature, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool valid =
      key && raw.size() == 64 &&
      EVP_DigestVerifyInit_ex(context, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(context, der, static_cast<std::size_t>(derLength),
                       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(signature);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return valid;
}

CheckedToken check(std::string_view authorization) {
  constexpr std::string_view kPrefix = "vapid t=";
  EXPECT_TRUE(authorization.starts_with(kPrefix)) << authorization;
  const auto comma = authorization.find(", k=");
  EXPECT_NE(comma, std::string_view::npos);
  const std::string_view token = authorization.substr(kPrefix.size(), comma - kPrefix.size());
  const std::string_view publicKey = authorization.substr(comma + 4);
  const auto firstDot = token.find('.');
  const auto secondDot = token.rfind('.');
  const auto part = [&](std::size_t from, std::size_t to) {
    return *platform::base64UrlDecode(token.substr(from, to - from));
  };
  CheckedToken checked;
  checked.header = boost::json::parse(platform::textOf(part(0, firstDot)));
  checked.claims = boost::json::parse(platform::textOf(part(firstDot + 1, secondDot)));
  checked.signatureValid =
      verifyEs256(publicKey, token.substr(0, secondDot), part(secondDot + 1, token.size()));
  return checked;
}

VapidAuthorizer authorizer(std::string subject = "mailto:push@example.org") {
  return *VapidAuthorizer::create(*VapidKey::generate(), std::move(subject));
}

TEST(VapidAuthorizer, TokenVerifiesWithThePublicKeyAndCarriesTheClaims) {
  VapidAuthorizer vapid = authorizer();
  const auto header = vapid.authorization("https://Push.Example.net/wpush/v2/abc?x=1", kNow);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->ends_with(", k=" + vapid.key().publicKey()));
  const CheckedToken token = check(*header);
  EXPECT_TRUE(token.signatureValid);
  EXPECT_EQ(token.header.at("alg"), "ES256");
  EXPECT_EQ(token.header.at("typ"), "JWT");
  EXPECT_EQ(token.claims.at("aud"), "https://push.example.net");
  EXPECT_EQ(token.claims.at("sub"), "mailto:push@example.org");
  const std::int64_t exp = token.claims.at("exp").as_int64();
  const std::int64_t now = 1'700'000'000;
  EXPECT_GT(exp, now + 3600);
  EXPECT_LE(exp, now + 24 * 3600);
}

TEST(VapidAuthorizer, ReusesATokenWhileMoreThanAnHourIsLeft) {
  VapidAuthorizer vapid = authorizer();
  const auto first = vapid.authorization("https://push.example.net/a", kNow);
  const std::int64_t exp = check(*first).claims.at("exp").as_int64();
  const auto expiry = Clock::time_point(std::chrono::seconds(exp));
  // Same origin, another device: the same token.
  EXPECT_EQ(vapid.authorization("https://push.example.net/b", expiry - 1h - 1s), first);
  // Another origin: a token of its own.
  const auto other = vapid.authorization("https://other.example.net/a", kNow);
  EXPECT_NE(other, first);
  EXPECT_EQ(check(*other).claims.at("aud"), "https://other.example.net");
  // An hour or less left: a new token, valid from then on.
  const auto renewed = vapid.authorization("https://push.example.net/a", expiry - 1h);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(check(*renewed).signatureValid);
  EXPECT_GT(check(*renewed).claims.at("exp").as_int64(), exp);
}

struct AudienceCase {
  std::string_view name;
  std::string_view endpoint;
  std::optional<std::string_view> audience;
};

constexpr AudienceCase kAudienceCases[] = {
    {"Https", "https://push.example.net/x/y", "https://push.example.net"},
    {"DefaultPortLeftOut", "https://push.example.net:443/x", "https://push.example.net"},
    {"OtherPortKept", "https://push.example.net:8443/x", "https://push.example.net:8443"},
    {"HttpLoopback", "http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
    {"AddressLiteral", "https://[::1]:9000/x", "https://[::1]:9000"},
    {"UpperCase", "HTTPS://PUSH.EXAMPLE.NET/X", "https://push.example.net"},
    {"Relative", "/x/y", std::nullopt},
    {"NoHost", "mailto:a@b", std::nullopt},
};

class VapidAudience : public ::testing::TestWithParam<AudienceCase> {};

TEST_P(VapidAudience, IsTheEndpointsOrigin) {
  const auto audience = vapidAudience(GetParam().endpoint);
  ASSERT_EQ(audience.has_value(), GetParam().audience.has_value());
  if (audience) {
    EXPECT_EQ(*audience, *GetParam().audience);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VapidAudience, ::testing::ValuesIn(kAudienceCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(VapidAuthorizer, TakesOnlyAMailtoOrHttpsContact) {
  const VapidKey key = *VapidKey::generate();
  EXPECT_TRUE(VapidAuthorizer::create(key, "mailto:ops@example.org"));
  EXPECT_TRUE(VapidAuthorizer::create(key, "https://example.org/contact"));
  EXPECT_FALSE(VapidAuthorizer::create(key, "http://example.org"));
  EXPECT_FALSE(VapidAuthorizer::create(key, "ops@example.org"));
  EXPECT_FALSE(VapidAuthorizer::create(key, "mailto:"));
  EXPECT_FALSE(VapidAuthorizer::create(key, ""));
}

class VapidKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("vapid_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path write(std::string_view name, std::string_view text) {
    const auto path = folder_ / name;
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path folder_;
};

TEST_F(VapidKeyFile, AKeyWrittenAsPemIsReadBackWithTheSamePublicKey) {
  const VapidKey key = *VapidKey::generate();
  const auto read = VapidKey::readFile(write("key.pem", key.pem().reveal()));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->publicKey(), key.publicKey());
  EXPECT_EQ(platform::base64UrlDecode(key.publicKey())->size(), 65u);
}

TEST_F(VapidKeyFile, RefusesWhatIsNoP256Key) {
  EXPECT_EQ(VapidKey::readFile(folder_ / "absent.pem").error(), VapidKeyFileError::unreadable);
  EXPECT_EQ(VapidKey::readFile(folder_).error(), VapidKeyFileError::unreadable);
  EXPECT_EQ(VapidKey::readFile(write("text.pem", "not a key\n")).error(),
            VapidKeyFileError::notP256Key);
  // A key of another curve.
  EVP_PKEY* other = EVP_EC_gen("secp384r1");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  const auto path = write("p384.pem", std::string_view(data, static_cast<std::size_t>(length)));
  BIO_free(bio);
  EVP_PKEY_free(other);
  EXPECT_EQ(VapidKey::readFile(path).error(), VapidKeyFileError::notP256Key);
}

}  // namespace
}  // namespace norvo
