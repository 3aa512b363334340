/*
 * Checks the life of a registration: created with new secrets for a device, written to JSON and
 * read back, turned into a subscription once an endpoint is known, and used to decrypt what was
 * encrypted for that subscription. Creating, storing and receiving work without an endpoint; the
 * subscription alone waits for one. The stored form is tested by writing a good registration,
 * changing one member of its JSON and reading it again, so that a refusal can be put down to that
 * one change.
 */
#include "norvo/push/push_registration.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "norvo/platform/base64.hpp"
#include "norvo/push/web_push_encryption.hpp"

namespace norvo {
namespace {

const PushDevice kDevice{"mac-1", "k1", platform::SecretBytes(32, 0x42), "https://chat.example.com",
                         "t-1"};
constexpr std::string_view kEndpoint = "https://push.example.net/message/abc";

// Gives a registration with an empty endpoint; tests that need a subscription set one themselves.
// Throws on failure because a function that returns a value can't use the ASSERT macros.
PushRegistration fresh() {
  auto registration = PushRegistration::create(kDevice);
  if (!registration) throw std::runtime_error("no registration");
  return std::move(*registration);
}

// The alphabet is that of URL-safe base64 without "=" padding. An empty text passes, so callers
// must check for emptiness themselves.
bool isUrlSafe(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(PushRegistration, CreateMakesFreshKeysAuthAndTokenForTheDevice) {
  // Two registrations of the same device are made so that the inequality checks below can tell
  // random values from ones derived from the device.
  const PushRegistration first = fresh();
  const PushRegistration second = fresh();
  EXPECT_EQ(first.origin, kDevice.origin);
  EXPECT_EQ(first.deviceID, kDevice.id);
  EXPECT_EQ(first.endpoint, "");
  EXPECT_FALSE(first.token.empty());
  EXPECT_LE(first.token.size(), PushRegistration::maxTokenLength);
  EXPECT_TRUE(isUrlSafe(first.token)) << first.token;
  EXPECT_EQ(first.auth.size(), 16u);
  EXPECT_NE(first.token, second.token);
  EXPECT_NE(first.auth, second.auth);
  EXPECT_NE(first.key.publicPoint(), second.key.publicPoint());
  EXPECT_EQ(first.key.publicPoint().size(), p256PointLength);
}

TEST(PushRegistration, StoredFormReadsBackAsTheSameRegistration) {
  PushRegistration registration = fresh();
  registration.endpoint = kEndpoint;
  const auto read = PushRegistration::fromJson(registration.toJson().reveal());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->origin, registration.origin);
  EXPECT_EQ(read->deviceID, registration.deviceID);
  EXPECT_EQ(read->token, registration.token);
  EXPECT_EQ(read->endpoint, registration.endpoint);
  EXPECT_EQ(read->key.publicPoint(), registration.key.publicPoint());
  // The public point alone wouldn't show that the private half survived; the PEM text holds both.
  EXPECT_EQ(read->key.pem().reveal(), registration.key.pem().reveal());
  EXPECT_EQ(read->auth, registration.auth);
}

TEST(PushRegistration, SubscriptionWaitsForAnEndpoint) {
  PushRegistration registration = fresh();
  EXPECT_EQ(registration.subscription(), std::nullopt);
  // A text that is no URL counts like an empty endpoint: there is still no subscription, and no
  // error is raised.
  registration.endpoint = "not a url";
  EXPECT_EQ(registration.subscription(), std::nullopt);
  registration.endpoint = kEndpoint;
  const auto subscription = registration.subscription();
  ASSERT_TRUE(subscription.has_value());
  EXPECT_EQ(subscription->endpoint, kEndpoint);
  EXPECT_EQ(subscription->p256dh, registration.key.publicPoint());
  EXPECT_EQ(subscription->auth, registration.auth);
  // What a server reads from it is the same subscription.
  EXPECT_EQ(PushSubscription::parse(subscription->toJson().reveal()).value(), *subscription);
}

TEST(PushRegistration, ItsReceiverOpensWhatIsEncryptedForItsSubscription) {
  PushRegistration registration = fresh();
  registration.endpoint = kEndpoint;
  // Needs no endpoint, since a receiver is made from the key and auth alone.
  PushRegistration other = fresh();
  const auto subscription = registration.subscription();
  ASSERT_TRUE(subscription.has_value());
  constexpr std::string_view kPayload = R"({"title":"Hello","body":"from the server"})";
  // Encryption sees just the subscription, as a server would, and not the private key, which stays
  // in the registration.
  const auto body = WebPushEncryption::encrypt(platform::bytesOf(kPayload), *subscription);
  ASSERT_TRUE(body.has_value());

  const auto receiver = registration.receiver();
  ASSERT_TRUE(receiver.has_value());
  const auto opened = receiver->decrypt(*body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(platform::textOf(*opened), kPayload);
  // Another registration's keys do not open it.
  EXPECT_FALSE(other.receiver()->decrypt(*body).has_value());
}

// A P-384 key's PEM: a well-formed key of the wrong curve.
std::string p384Pem() {
  EVP_PKEY* key = EVP_EC_gen("secp384r1");
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the PEM is written unencrypted and can be read without a passphrase.
  // The curve is then the one thing wrong with it.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // Copied by length, because the buffer isn't null-terminated, and before BIO_free, because the
  // buffer belongs to the BIO.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Valid base64 of the wanted length, so a refused auth of 15 or 17 bytes is refused for its size
// and not its encoding.
std::string authText(std::size_t bytes) {
  return platform::base64Encode(platform::Bytes(bytes, 7));
}

// The stored form of a registration, changed by `change`, and whether it still reads.
struct StoredCase {
  std::string_view name;
  // A plain function pointer is enough, as the rows' lambdas capture nothing.
  void (*change)(boost::json::object&);
  bool reads;
};

// AsWritten is the control: it shows that parsing and serializing again do no harm by themselves.
// Limits are tested on both sides, so a token of 100 characters reads and one of 101 doesn't. An
// endpoint may be empty, the state right after creation, but it must be present and a string:
// leaving it out or setting it to null is refused. "a+b/c" fails because "+" and "/" belong to
// ordinary base64, not the URL-safe kind.
const StoredCase kStoredCases[] = {
    {"AsWritten", [](boost::json::object&) {}, true},
    {"UnknownMemberIgnored", [](boost::json::object& o) { o["extra"] = 1; }, true},
    {"TokenOfExactly100", [](boost::json::object& o) { o["token"] = std::string(100, 'a'); }, true},
    {"EndpointEmpty", [](boost::json::object& o) { o["endpoint"] = ""; }, true},
    {"OriginMissing", [](boost::json::object& o) { o.erase("origin"); }, false},
    {"DeviceIDMissing", [](boost::json::object& o) { o.erase("deviceID"); }, false},
    {"TokenMissing", [](boost::json::object& o) { o.erase("token"); }, false},
    {"EndpointMissing", [](boost::json::object& o) { o.erase("endpoint"); }, false},
    {"KeyMissing", [](boost::json::object& o) { o.erase("key"); }, false},
    {"AuthMissing", [](boost::json::object& o) { o.erase("auth"); }, false},
    {"EndpointNull", [](boost::json::object& o) { o["endpoint"] = nullptr; }, false},
    {"TokenANumber", [](boost::json::object& o) { o["token"] = 42; }, false},
    {"TokenEmpty", [](boost::json::object& o) { o["token"] = ""; }, false},
    {"TokenOver100", [](boost::json::object& o) { o["token"] = std::string(101, 'a'); }, false},
    {"TokenNotUrlSafe", [](boost::json::object& o) { o["token"] = "a+b/c"; }, false},
    {"AuthFifteenBytes", [](boost::json::object& o) { o["auth"] = authText(15); }, false},
    {"AuthSeventeenBytes", [](boost::json::object& o) { o["auth"] = authText(17); }, false},
    {"AuthNotBase64", [](boost::json::object& o) { o["auth"] = "not base64!"; }, false},
    {"KeyNotPem", [](boost::json::object& o) { o["key"] = "not a key"; }, false},
    {"KeyOfAnotherCurve", [](boost::json::object& o) { o["key"] = p384Pem(); }, false},
};

class PushRegistrationStoredForm : public ::testing::TestWithParam<StoredCase> {};

TEST_P(PushRegistrationStoredForm, ReadsOnlyWhatIsWhole) {
  PushRegistration registration = fresh();
  registration.endpoint = kEndpoint;
  // Starts from a registration that is really new each time, so a row depends on its own change
  // and not on a stored sample that could fall out of step with the format.
  boost::json::object stored = boost::json::parse(registration.toJson().reveal()).as_object();
  GetParam().change(stored);
  const auto read = PushRegistration::fromJson(boost::json::serialize(stored));
  EXPECT_EQ(read.has_value(), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushRegistrationStoredForm, ::testing::ValuesIn(kStoredCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(PushRegistration, TextThatIsNoRecordReadsAsNothing) {
  // "[]" and "\"text\"" are valid JSON but not objects, while "{" breaks off early. Each must give
  // an empty result rather than an exception.
  for (std::string_view text : {"", "not json", "[]", "\"text\"", "{"})
    EXPECT_EQ(PushRegistration::fromJson(text), std::nullopt) << text;
}

}  // namespace
}  // namespace norvo
