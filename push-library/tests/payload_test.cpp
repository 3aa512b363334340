/*
 * Seals messages into payload texts and opens them again with the decryptor, so that both ends are
 * held to the same format. A payload goes from message to sealed JSON text, is parsed back, and is
 * opened with a key store holding one device whose key matches the sealing key. Sealing comes in
 * two forms: one draws its own nonce and reads the clock, the other is given both, which makes its
 * output repeatable. Two tables then cover the limits, one with input that must be refused and the
 * error expected, the other with unusual input that must still open unchanged.
 */
#include "norvo/push/payload.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <set>

#include "norvo/push/crypto.hpp"
#include "norvo/push/decryptor.hpp"
#include "ordered_key_store.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using platform::SymmetricKey;
using std::chrono::system_clock;
using testing::at;
using testing::keyFilledWith;
using testing::sampleMessage;

// Must stay filled with the same byte, 0x11, as the devices built for opening; otherwise the tests
// that open a payload fail.
const SymmetricKey kKey = keyFilledWith(0x11);
const Bytes kNonce(PushCrypto::nonceLength, 0x5a);
// Unix time in seconds, held as a double so that a test can add a fraction, as in kSent + 0.75.
constexpr double kSent = 1'700'000'000;

// Whole seconds, rounded down, which is the unit a message's `at` is kept in.
std::int64_t secondsNow() {
  return std::chrono::floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

// Opens a payload text the way the extension does: one device for the message's origin.
std::expected<PushMessage, PushOpenError> openAsTheExtension(const std::string& payload,
                                                             system_clock::time_point now) {
  // Kept in a named variable because as_object() refers into it while the payload is being opened.
  const auto value = boost::json::parse(payload);
  testing::OrderedKeyStore store({testing::deviceWithKey("d1", 0x11, "https://chat.example.com")});
  return PushDecryptor(store).open(value.as_object(), now);
}

// The sample message, sent now.
PushMessage currentMessage() {
  // A fixed time in the past would not do here: these messages are opened by the real clock, and
  // one more than seven days old is refused as stale.
  PushMessage message = sampleMessage();
  message.at = secondsNow();
  return message;
}

TEST(PushPayloadSeal, OpensAsTheExtensionWouldAndCarriesTheNeutralAlert) {
  const PushMessage message = currentMessage();
  const auto payload = PushPayload::seal(message, "k1", kKey);
  ASSERT_TRUE(payload.has_value()) << name(payload.error());
  // A failed opening holds an error and so can't equal the message; no separate success check is
  // needed.
  EXPECT_EQ(openAsTheExtension(*payload, system_clock::now()), message);
  const auto value = boost::json::parse(*payload);
  // Both sides are compared as parsed values, so the order of members doesn't matter. The two raw
  // strings join into one text, with the body reading "New activity".
  EXPECT_EQ(value.at("aps"), boost::json::parse(R"({"alert":{"title":"Norvo","body":"New )"
                                                R"(activity"},"mutable-content":1})"));
  const auto envelope = PushEnvelope::parsePayload(*payload);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->nonce.size(), PushCrypto::nonceLength);
  EXPECT_EQ(envelope->keyID, "k1");
}

TEST(PushPayloadSeal, DrawsAFreshNonceForEverySeal) {
  // More seals than one block of drawn nonces holds.
  std::set<Bytes> nonces;
  // Messages sealed within the same second are identical, so the nonce has to differ by its own
  // means. The set drops repeats: a single one would leave 599 entries instead of 600.
  for (int i = 0; i < 600; ++i) {
    const auto payload = PushPayload::seal(currentMessage(), "k1", kKey);
    ASSERT_TRUE(payload.has_value());
    nonces.insert(PushEnvelope::parsePayload(*payload)->nonce);
  }
  EXPECT_EQ(nonces.size(), 600u);
}

// Gives an empty nonce when sealing or parsing failed, instead of asserting. That lets the forked
// child use it too, where an assertion would return from the test body and let the child run on
// into the test runner.
Bytes nonceOf(const std::expected<std::string, PushSealError>& payload) {
  if (!payload) return {};
  return PushEnvelope::parsePayload(*payload).value_or(PushEnvelope{}).nonce;
}

TEST(PushPayloadSeal, AForkedChildNeverRepeatsItsParentsNonces) {
  // Has to come before the fork: the child then starts with a copy of the parent's memory, unused
  // nonces included. With nothing drawn yet, both processes would draw for themselves and the test
  // would show nothing.
  ASSERT_TRUE(PushPayload::seal(currentMessage(), "k1", kKey).has_value());  // a block drawn
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and leaves by _exit, which skips exit handlers and buffered
  // output inherited from the parent. An empty nonce writes 0 bytes, not 12, and so ends in exit
  // code 1.
  if (child == 0) {
    const Bytes nonce = nonceOf(PushPayload::seal(currentMessage(), "k1", kKey));
    const bool sent = ::write(pipe[1], nonce.data(), nonce.size()) == 12;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe[1]);
  const Bytes parentNonce = nonceOf(PushPayload::seal(currentMessage(), "k1", kKey));
  Bytes childNonce(12);
  // The parent has closed its own write end by now, so if the child ends without writing, this
  // read returns 0 instead of waiting forever. Twelve bytes are below the size up to which a pipe
  // write is atomic, so one read gets them whole.
  const ssize_t got = ::read(pipe[0], childNonce.data(), childNonce.size());
  ::close(pipe[0]);
  // The child is reaped before the assertions below, since a failing one returns at once.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 12);
  ASSERT_EQ(parentNonce.size(), 12u);
  EXPECT_NE(childNonce, parentNonce);
}

TEST(PushPayloadSeal, StampsTheCurrentTimeWhenTheMessageHasNone) {
  PushMessage message = sampleMessage();
  message.at = std::nullopt;
  // The clock is read on both sides of the sealing, so the stamp must lie between the two
  // readings, ends included, even if a second ticks over in between.
  const std::int64_t before = secondsNow();
  const auto payload = PushPayload::seal(message, "k1", kKey);
  const std::int64_t after = secondsNow();
  ASSERT_TRUE(payload.has_value());
  // Opened at the far future, the message is stale: freshness is on.
  EXPECT_EQ(openAsTheExtension(*payload, at(static_cast<double>(after) + 700'000)).error(),
            PushOpenError::stale);
  const auto opened = openAsTheExtension(*payload, system_clock::now());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->at.has_value());
  EXPECT_GE(*opened->at, before);
  EXPECT_LE(*opened->at, after);
  // The stamp is the one thing sealing may add. With it copied over, the comparison covers the
  // remaining fields.
  message.at = opened->at;
  EXPECT_EQ(*opened, message);
}

TEST(PushPayloadSeal, StampsTheGivenTimeInWholeSecondsAndKeepsAGivenAt) {
  PushMessage message = sampleMessage();
  message.at = std::nullopt;
  // The fraction is dropped, not rounded: 1'700'000'000.75 is stamped as 1'700'000'000, where
  // rounding would give 1'700'000'001.
  const auto stamped = PushPayload::seal(message, "k1", kKey, kNonce, at(kSent + 0.75));
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(openAsTheExtension(*stamped, at(kSent))->at, 1'700'000'000);

  message.at = 1'699'999'000;  // given: kept as it is, not replaced by the current time
  const auto kept = PushPayload::seal(message, "k1", kKey, kNonce, at(kSent));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(openAsTheExtension(*kept, at(kSent))->at, 1'699'999'000);
}

// With nonce and time both given, neither randomness nor the clock has a part in the result, so
// equal input must give equal text.
TEST(PushPayloadSeal, WithAGivenNonceAndTimeIsReproducible) {
  const auto first = PushPayload::seal(sampleMessage(), "k1", kKey, kNonce, at(kSent));
  const auto second = PushPayload::seal(sampleMessage(), "k1", kKey, kNonce, at(kSent));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
}

TEST(PushPayloadSeal, WritesTheTextOfWrappingTheEnvelope) {
  // Key identifiers that need JSON escapes, or none; the text must be exactly the payload
  // object's serialization.
  for (const std::string keyID : {"k1", "k \"quoted\" \\ /", "clé-🙂", "tab\there", "\x01"}) {
    const auto payload = PushPayload::seal(sampleMessage(), keyID, kKey, kNonce, at(kSent));
    ASSERT_TRUE(payload.has_value()) << keyID;
    // Builds the expected text by the longer way: message to JSON, JSON to envelope, envelope to
    // payload object. This relies on the sample message having an `at` of its own; without one,
    // PushPayload::seal would stamp the time and the encrypted texts would differ.
    const auto envelope =
        PushCrypto::seal(platform::bytesOf(sampleMessage().toJson()), keyID, kKey, kNonce);
    EXPECT_EQ(*payload, boost::json::serialize(PushPayload::wrapping(*envelope))) << keyID;
  }
}

// Each refusal made on its own, and combinations that show which check comes first.
struct RefusalCase {
  std::string_view name;
  // Edits a fresh copy of the sample message in place; rows about the key, key identifier or nonce
  // can leave it alone.
  std::function<void(PushMessage&)> alterMessage;
  std::string keyID;
  SymmetricKey key;
  Bytes nonce;
  PushSealError expected;
};

// Rows with several faults fix the order of checks: key size first, then the key identifier, with
// the title ahead of the origin. The bad texts break UTF-8 in different ways: \xc3\x28 lacks a
// continuation byte, \xed\xa0\x80 encodes the surrogate U+D800, \xc0\xaf is an overlong "/", and
// \xf4\x90\x80\x80 would be U+110000, one past the last code point. "Sixteen bytes ok" is exactly
// 16 bytes long, so the cut-off emoji after it starts at offset 16. The table uses kKey and kNonce
// and so must stay below them.
const std::vector<RefusalCase> kRefusals = {
    {"Key128Bits", [](PushMessage&) {}, "k1", keyFilledWith(1, 16), kNonce,
     PushSealError::keyNot256Bits},
    {"Key192Bits", [](PushMessage&) {}, "k1", keyFilledWith(1, 24), kNonce,
     PushSealError::keyNot256Bits},
    {"EmptyKey", [](PushMessage&) {}, "k1", keyFilledWith(1, 0), kNonce,
     PushSealError::keyNot256Bits},
    {"KeyBeforeEverythingElse", [](PushMessage& m) { m.origin = "nope"; }, "", keyFilledWith(1, 16),
     Bytes{}, PushSealError::keyNot256Bits},
    {"EmptyKeyID", [](PushMessage& m) { m.title = "\xff"; }, "", kKey, kNonce,
     PushSealError::emptyKeyID},
    {"KeyIDNotUtf8", [](PushMessage&) {}, "k\xc3", kKey, kNonce, PushSealError::keyIDNotUTF8},
    {"TitleNotUtf8", [](PushMessage& m) { m.title = "Dana \xc3\x28"; }, "k1", kKey, kNonce,
     PushSealError::titleNotUTF8},
    {"TitleSurrogate", [](PushMessage& m) { m.title = "\xed\xa0\x80"; }, "k1", kKey, kNonce,
     PushSealError::titleNotUTF8},
    {"TitleOverlong", [](PushMessage& m) { m.title = "\xc0\xaf"; }, "k1", kKey, kNonce,
     PushSealError::titleNotUTF8},
    {"TitleBeyondUnicode", [](PushMessage& m) { m.title = "\xf4\x90\x80\x80"; }, "k1", kKey, kNonce,
     PushSealError::titleNotUTF8},
    {"TitleNotUtf8AfterLongAscii",
     [](PushMessage& m) { m.title = "Release notes for the launch \xc3\x28 today"; }, "k1", kKey,
     kNonce, PushSealError::titleNotUTF8},
    {"BodyTruncatedAtTheEnd", [](PushMessage& m) { m.body = "Sixteen bytes ok\xf0\x9f\x99"; }, "k1",
     kKey, kNonce, PushSealError::bodyNotUTF8},
    {"BodyTruncated", [](PushMessage& m) { m.body = "ok \xe2\x82"; }, "k1", kKey, kNonce,
     PushSealError::bodyNotUTF8},
    {"ConversationNotUtf8", [](PushMessage& m) { m.conversation = "\x80"; }, "k1", kKey, kNonce,
     PushSealError::conversationNotUTF8},
    {"KindNotUtf8", [](PushMessage& m) { m.kind = "\xfe"; }, "k1", kKey, kNonce,
     PushSealError::kindNotUTF8},
    {"TitleBeforeOrigin",
     [](PushMessage& m) {
       m.title = "\xff";
       m.origin = "";
     },
     "k1", kKey, kNonce, PushSealError::titleNotUTF8},
    {"OriginEmpty", [](PushMessage& m) { m.origin = ""; }, "k1", kKey, kNonce,
     PushSealError::originNotServerURL},
    {"OriginBareHost", [](PushMessage& m) { m.origin = "chat.example.com"; }, "k1", kKey, kNonce,
     PushSealError::originNotServerURL},
    {"OriginMailto", [](PushMessage& m) { m.origin = "mailto:ops@example.com"; }, "k1", kKey,
     kNonce, PushSealError::originNotServerURL},
    {"OriginOtherScheme", [](PushMessage& m) { m.origin = "wss://chat.example.com"; }, "k1", kKey,
     kNonce, PushSealError::originNotServerURL},
    {"OriginNoHost", [](PushMessage& m) { m.origin = "https://"; }, "k1", kKey, kNonce,
     PushSealError::originNotServerURL},
    {"OriginPortOutOfRange", [](PushMessage& m) { m.origin = "https://chat.example.com:65536"; },
     "k1", kKey, kNonce, PushSealError::originNotServerURL},
    {"OriginNotUtf8", [](PushMessage& m) { m.origin = "https://chat.example.com/\xff"; }, "k1",
     kKey, kNonce, PushSealError::originNotServerURL},
    {"NonceEmpty", [](PushMessage&) {}, "k1", kKey, Bytes{}, PushSealError::nonceNot96Bits},
    {"Nonce16Bytes", [](PushMessage&) {}, "k1", kKey, Bytes(16, 1), PushSealError::nonceNot96Bits},
};

class PushPayloadRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PushPayloadRefusal, SaysWhichWithoutSealing) {
  const RefusalCase& c = GetParam();
  PushMessage message = sampleMessage();
  c.alterMessage(message);
  const auto payload = PushPayload::seal(message, c.keyID, c.key, c.nonce, at(kSent));
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error(), c.expected);
  // The form that draws its own nonce refuses alike, except for a nonce it never takes.
  if (c.expected != PushSealError::nonceNot96Bits) {
    // A row about a bad nonce has nothing else wrong with it, so this form would seal it and there
    // would be no error to read.
    EXPECT_EQ(PushPayload::seal(message, c.keyID, c.key).error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PushPayloadRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& tc) { return std::string(tc.param.name); });

// What is accepted opens: the edges of every refusal, on the accepting side.
struct AcceptCase {
  std::string_view name;
  std::function<void(PushMessage&)> alterMessage;
};

// 604'800 is seven days of 86'400 seconds, so that row sits right on the age limit, which still
// counts as fresh. The future row, 100'000'000 seconds after the opening time, shows that a time
// ahead of the clock isn't refused.
const std::vector<AcceptCase> kAccepted = {
    {"OriginCapitalsAndDefaultPort",
     [](PushMessage& m) { m.origin = "HTTPS://Chat.Example.COM:443"; }},
    {"OriginWithPathAndUserInfo",
     [](PushMessage& m) { m.origin = "https://ops@chat.example.com/inbox?x=1"; }},
    {"TextsInSeveralScripts",
     [](PushMessage& m) {
       m.title = "Ça va? 你好 مرحبا Привет 🙂";
       m.body = "a\u0000b\u200dc\U0010FFFF";
       m.conversation = "会話-7";
       m.kind = "mention";
     }},
    {"AtExactlySevenDaysOld", [](PushMessage& m) { m.at = 1'700'000'000 - 604'800; }},
    {"AtInTheFuture", [](PushMessage& m) { m.at = 1'800'000'000; }},
    {"NoConversationNoKind",
     [](PushMessage& m) {
       m.conversation = std::nullopt;
       m.kind = std::nullopt;
     }},
};

class PushPayloadAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(PushPayloadAccepts, AndTheExtensionOpensIt) {
  PushMessage message = sampleMessage();
  GetParam().alterMessage(message);
  const auto payload = PushPayload::seal(message, "k1", kKey, kNonce, at(kSent));
  ASSERT_TRUE(payload.has_value()) << name(payload.error());
  const auto value = boost::json::parse(*payload);
  // The device is given the origin as the row wrote it, not the fixed one used by
  // openAsTheExtension, so the altered origins find their key.
  testing::OrderedKeyStore store({testing::deviceWithKey("d1", 0x11, message.origin)});
  // The whole message is compared, so an origin with capitals, path or user info must come back as
  // written, not in canonical form.
  EXPECT_EQ(PushDecryptor(store).open(value.as_object(), at(kSent)), message);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushPayloadAccepts, ::testing::ValuesIn(kAccepted),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The texts must follow the spelling of the enumerators, so renaming one without the other fails
// here.
TEST(PushSealErrorName, IsTheCaseName) {
  EXPECT_EQ(name(PushSealError::originNotServerURL), "originNotServerURL");
  EXPECT_EQ(name(PushSealError::keyNot256Bits), "keyNot256Bits");
}

}  // namespace
}  // namespace norvo
