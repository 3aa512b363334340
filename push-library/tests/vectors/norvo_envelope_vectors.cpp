// Writes tests/vectors/norvo_envelope_test.json, the format's conformance suite, to standard
// output. Everything is fixed (keys, nonces, times), so the file is reproduced byte for byte;
// the tests check that and that the library agrees with every vector.
//
//   norvo-envelope-vectors > tests/vectors/norvo_envelope_test.json
//
// Each vector states the outcome the format prescribes, written here by hand; the library is
// used only to seal.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "norvo/platform/base64.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/open_error.hpp"
#include "norvo/push/payload.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using E = PushOpenError;

constexpr std::int64_t kSentAt = 1'700'000'000;
constexpr double kNow = kSentAt + 60;
constexpr std::int64_t kWeek = 604'800;
constexpr std::string_view kOrigin = "https://chat.example.com";

// Key n: 32 bytes counting up from 32 * n (0x00..0x1f for key 0, 0x20..0x3f for key 1, ...).
Bytes keyBytes(int n, std::size_t length = 32) {
  Bytes key(length);
  for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(32 * n + i);
  return key;
}
const Bytes kRight = keyBytes(0);
const Bytes kWrong = keyBytes(1);
const Bytes kOtherWrong = keyBytes(2);
const Bytes kShort = keyBytes(3, 16);

// The nonce of vector t: bytes 0 to 7, then t as a 32-bit big-endian number.
Bytes nonceFor(int tcId) {
  Bytes nonce{0, 1, 2, 3, 4, 5, 6, 7};
  for (int shift = 24; shift >= 0; shift -= 8)
    nonce.push_back(static_cast<std::uint8_t>((tcId >> shift) & 0xff));
  return nonce;
}

PushMessage message(std::string title = "Dana in #launch", std::string body = "Ship it?",
                    std::optional<std::string> kind = "message",
                    std::string origin = std::string(kOrigin)) {
  return PushMessage{std::move(title), std::move(body),   "c-42",
                     std::move(kind),  std::move(origin), kSentAt};
}

PushDevice device(std::string id, const Bytes& key, std::string origin = std::string(kOrigin),
                  std::string keyID = "k1") {
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(key.begin(), key.end()),
                    std::move(origin),
                    "token-" + std::string(1, static_cast<char>('0' + key[0] / 32))};
}

// How a vector is made: a plaintext sealed under `sealKey` as `keyID`, then changed.
struct Recipe {
  std::string comment;
  std::vector<std::string> flags;
  std::string plaintext;  // the sealed bytes, normally a message's JSON
  Bytes sealKey = kRight;
  std::string keyID = "k1";
  std::function<void(PushEnvelope&)> alterEnvelope;        // after sealing
  std::function<void(boost::json::object&)> alterPayload;  // last
  std::vector<PushDevice> devices = {device("mac-a", kRight)};
  double now = kNow;
  std::optional<E> error;             // none: valid
  std::optional<PushMessage> opened;  // the message, when valid
};

Recipe valid(std::string comment, std::vector<std::string> flags, const PushMessage& m) {
  Recipe r;
  r.comment = std::move(comment);
  r.flags = std::move(flags);
  r.plaintext = m.toJson();
  r.opened = m;
  return r;
}

Recipe invalid(std::string comment, std::vector<std::string> flags, E error,
               std::string plaintext = message().toJson()) {
  Recipe r;
  r.comment = std::move(comment);
  r.flags = std::move(flags);
  r.plaintext = std::move(plaintext);
  r.error = error;
  return r;
}

void flipBit(Bytes& bytes, std::size_t index) { bytes.at(index) ^= 0x01; }

struct Group {
  std::string comment;
  std::vector<Recipe> recipes;
};

// ---- The groups ----

Group kinds() {
  Group g{"Valid payloads: every kind of message, texts in several scripts", {}};
  for (const char* kind : {"message", "new_conversation", "assigned", "comment", "mention"})
    g.recipes.push_back(
        valid(std::string("kind ") + kind, {"Kind"}, message("Dana", "Ship it?", kind)));
  g.recipes.push_back(
      valid("a kind outside the categories", {"Kind"}, message("Dana", "Poll", "poll")));
  PushMessage bare{"Dana", "Ship it?", std::nullopt, std::nullopt, std::string(kOrigin), kSentAt};
  g.recipes.push_back(valid("no conversation and no kind", {"Kind"}, bare));
  const std::vector<std::pair<const char*, PushMessage>> scripts = {
      {"Latin with diacritics", message("Zoë Müller-Łukasiewicz", "Ça marche, señor? Øk.")},
      {"Cyrillic", message("Наталья", "Посмотри релиз, пожалуйста")},
      {"Greek", message("Ελένη", "Καλημέρα! Όλα καλά;")},
      {"Arabic, right to left", message("ليلى", "هل راجعت الملاحظات؟")},
      {"Hebrew, right to left", message("נועה", "שלום, מה שלומך?")},
      {"Chinese", message("王小明", "发布说明写好了吗？")},
      {"Japanese", message("さくら", "リリースノートを確認してください")},
      {"Korean", message("김민준", "회의는 몇 시예요?")},
      {"Devanagari", message("प्रिया", "क्या आपने नोट्स देखे?")},
      {"Thai", message("สมชาย", "ตรวจสอบบันทึกประจำรุ่นหน่อย")},
      {"emoji with joiners, flags and skin tones",
       message("🙂 Dana", "👩🏽‍💻 shipped 🏳️‍🌈🇯🇵")},
      {"characters beyond the basic plane", message("𝒟ana", "𐍈 and U+10FFFF: \U0010FFFF")},
      {"JSON escapes: quote, backslash, line break, tab, solidus",
       message("\"Dana\" \\ co", "line one\nline two\tand a / slash")},
      {"empty title and body", message("", "")},
  };
  for (const auto& [name, m] : scripts) g.recipes.push_back(valid(name, {"Script"}, m));
  return g;
}

Group freshness() {
  Group g{"Freshness: at most 604800 seconds old, judged at now", {}};
  auto at = [](double now, std::string comment, std::optional<E> error) {
    Recipe r = error ? invalid(std::move(comment), {"Freshness"}, *error)
                     : valid(std::move(comment), {"Freshness"}, message());
    r.now = now;
    return r;
  };
  g.recipes.push_back(at(kSentAt, "now equal to at", std::nullopt));
  g.recipes.push_back(at(kSentAt + kWeek, "exactly seven days old opens", std::nullopt));
  g.recipes.push_back(
      at(kSentAt + kWeek + 0.5, "half a second past seven days is stale", E::stale));
  g.recipes.push_back(at(kSentAt + kWeek + 1, "one second past seven days is stale", E::stale));
  g.recipes.push_back(at(kSentAt - 31'536'000, "at a year in the future opens", std::nullopt));
  PushMessage noAt = message();
  noAt.at.reset();
  Recipe timeless = valid("no at: no freshness test, ten years later", {"Freshness"}, noAt);
  timeless.now = kSentAt + 315'360'000;
  g.recipes.push_back(timeless);
  PushMessage epoch = message();
  epoch.at = 0;
  Recipe old = invalid("at 0 (1970) is stale", {"Freshness"}, E::stale, epoch.toJson());
  g.recipes.push_back(old);
  return g;
}

Group candidates() {
  Group g{"Several candidates under one key identifier, tried in the order listed", {}};
  auto with = [](Recipe r, std::vector<PushDevice> devices) {
    r.devices = std::move(devices);
    return r;
  };
  const std::vector<std::string> f{"Candidates"};
  g.recipes.push_back(with(valid("the right one first", f, message()),
                           {device("mac-a", kRight), device("mac-b", kWrong)}));
  g.recipes.push_back(
      with(valid("the right one last", f, message()),
           {device("mac-b", kWrong), device("mac-c", kOtherWrong), device("mac-a", kRight)}));
  g.recipes.push_back(with(invalid("none is right: the last error", f, E::authenticationFailed),
                           {device("mac-b", kWrong), device("mac-c", kOtherWrong)}));
  g.recipes.push_back(
      with(invalid("wrong key, then the right key of another origin", f, E::originMismatch),
           {device("mac-b", kWrong), device("mac-x", kRight, "https://other.example.com")}));
  g.recipes.push_back(
      with(invalid("the right key of another origin, then a wrong key", f, E::authenticationFailed),
           {device("mac-x", kRight, "https://other.example.com"), device("mac-b", kWrong)}));
  g.recipes.push_back(
      with(valid("two keys open, only the second has the origin", f, message()),
           {device("mac-x", kRight, "https://other.example.com"), device("mac-a", kRight)}));
  g.recipes.push_back(with(valid("a 128-bit key does not stop the search", f, message()),
                           {device("mac-s", kShort), device("mac-a", kRight)}));
  g.recipes.push_back(with(invalid("a 128-bit key last: malformed", f, E::malformed),
                           {device("mac-a", kWrong), device("mac-s", kShort)}));
  g.recipes.push_back(with(invalid("the right key under another key identifier", f, E::noKey),
                           {device("mac-a", kRight, std::string(kOrigin), "k2")}));
  return g;
}

Group precedence() {
  Group g{"Every open error, and which comes first when several apply", {}};
  const std::vector<std::string> env{"Envelope"}, tamper{"Tamper"}, plain{"Plaintext"},
      order{"Precedence"};
  auto withPayload = [](Recipe r, std::function<void(boost::json::object&)> alter) {
    r.alterPayload = std::move(alter);
    return r;
  };
  auto withEnvelope = [](Recipe r, std::function<void(PushEnvelope&)> alter) {
    r.alterEnvelope = std::move(alter);
    return r;
  };
  auto jam = [](boost::json::object& p) -> boost::json::object& { return p["jam"].as_object(); };

  g.recipes.push_back(withPayload(invalid("no jam", env, E::notSealed),
                                  [](boost::json::object& p) { p.erase("jam"); }));
  g.recipes.push_back(withPayload(invalid("jam is a string", env, E::notSealed),
                                  [](boost::json::object& p) { p["jam"] = "v1"; }));
  g.recipes.push_back(withPayload(invalid("v is the string \"1\"", env, E::notSealed),
                                  [&](boost::json::object& p) { jam(p)["v"] = "1"; }));
  g.recipes.push_back(withPayload(invalid("k is empty", env, E::notSealed),
                                  [&](boost::json::object& p) { jam(p)["k"] = ""; }));
  g.recipes.push_back(
      withPayload(invalid("n holds a line break", env, E::notSealed), [&](boost::json::object& p) {
        std::string n(jam(p)["n"].as_string());
        jam(p)["n"] = n.substr(0, 8) + "\n" + n.substr(8);
      }));
  g.recipes.push_back(withPayload(invalid("c is missing", env, E::notSealed),
                                  [&](boost::json::object& p) { jam(p).erase("c"); }));
  Recipe noDevice = invalid("no device holds the key identifier", env, E::noKey);
  noDevice.devices = {};
  g.recipes.push_back(noDevice);
  Recipe noKeyFirst =
      withEnvelope(invalid("version 2 and no device: the store is asked first", order, E::noKey),
                   [](PushEnvelope& e) { e.version = 2; });
  noKeyFirst.devices = {device("mac-a", kRight, std::string(kOrigin), "k9")};
  g.recipes.push_back(noKeyFirst);
  Recipe v2 = withEnvelope(
      invalid("version 2 with three candidates, a 3-byte ciphertext", order, E::unsupportedVersion),
      [](PushEnvelope& e) {
        e.version = 2;
        e.ciphertext.resize(3);
      });
  v2.devices = {device("mac-a", kRight), device("mac-b", kWrong), device("mac-s", kShort)};
  g.recipes.push_back(v2);
  g.recipes.push_back(withEnvelope(invalid("version 0", env, E::unsupportedVersion),
                                   [](PushEnvelope& e) { e.version = 0; }));
  g.recipes.push_back(withEnvelope(
      invalid("15-byte ciphertext, before the nonce", order, E::malformed), [](PushEnvelope& e) {
        e.ciphertext.resize(15);
        e.nonce.clear();
      }));
  Recipe shortKey = invalid("128-bit key", env, E::malformed);
  shortKey.sealKey = kShort;
  shortKey.devices = {device("mac-s", kShort)};
  g.recipes.push_back(shortKey);
  Recipe shortKeyNoNonce =
      withEnvelope(invalid("128-bit key and an empty nonce: the key first", order, E::malformed),
                   [](PushEnvelope& e) { e.nonce.clear(); });
  shortKeyNoNonce.devices = {device("mac-s", kShort)};
  g.recipes.push_back(shortKeyNoNonce);
  g.recipes.push_back(withEnvelope(invalid("empty nonce", tamper, E::authenticationFailed),
                                   [](PushEnvelope& e) { e.nonce.clear(); }));
  Recipe wrongKey = invalid("sealed under another key", tamper, E::authenticationFailed);
  wrongKey.sealKey = kWrong;
  g.recipes.push_back(wrongKey);
  g.recipes.push_back(
      withEnvelope(invalid("one bit of the nonce changed", tamper, E::authenticationFailed),
                   [](PushEnvelope& e) { flipBit(e.nonce, 11); }));
  g.recipes.push_back(withEnvelope(
      invalid("one bit of the encrypted part changed", tamper, E::authenticationFailed),
      [](PushEnvelope& e) { flipBit(e.ciphertext, 0); }));
  g.recipes.push_back(
      withEnvelope(invalid("one bit of the tag changed", tamper, E::authenticationFailed),
                   [](PushEnvelope& e) { flipBit(e.ciphertext, e.ciphertext.size() - 1); }));
  g.recipes.push_back(
      withEnvelope(invalid("the tag's last byte cut off", tamper, E::authenticationFailed),
                   [](PushEnvelope& e) { e.ciphertext.pop_back(); }));
  Recipe keyID =
      withEnvelope(invalid("k changed after sealing: the key identifier is authenticated", tamper,
                           E::authenticationFailed),
                   [](PushEnvelope& e) { e.keyID = "k2"; });
  keyID.devices = {device("mac-a", kRight, std::string(kOrigin), "k2")};
  g.recipes.push_back(keyID);
  g.recipes.push_back(
      invalid("empty plaintext: a 16-byte ciphertext that verifies", plain, E::malformed, ""));
  g.recipes.push_back(invalid("plaintext without origin", plain, E::malformed,
                              R"({"title":"Dana","body":"Ship it?","at":1700000000})"));
  g.recipes.push_back(invalid(
      "at as a string of digits", plain, E::malformed,
      R"({"title":"Dana","body":"Ship it?","origin":"https://chat.example.com","at":"1700000000"})"));
  g.recipes.push_back(invalid(
      "conversation as a number", plain, E::malformed,
      R"({"title":"Dana","body":"Ship it?","conversation":42,"origin":"https://chat.example.com"})"));
  g.recipes.push_back(
      invalid("Title in other letter case is not title", plain, E::malformed,
              R"({"Title":"Dana","body":"Ship it?","origin":"https://chat.example.com"})"));
  g.recipes.push_back(
      invalid("plaintext is a JSON array", plain, E::malformed, R"(["Dana","Ship it?"])"));
  g.recipes.push_back(
      invalid("plaintext is not UTF-8", plain, E::malformed,
              "{\"title\":\"\xff\",\"body\":\"B\",\"origin\":\"https://chat.example.com\"}"));
  PushMessage staleElsewhere = message();
  staleElsewhere.origin = "https://other.example.com";
  Recipe staleFirst = invalid("stale and from another origin: freshness first", order, E::stale,
                              staleElsewhere.toJson());
  staleFirst.now = kSentAt + 2 * kWeek;
  g.recipes.push_back(staleFirst);
  PushMessage elsewhere = message();
  elsewhere.origin = "https://other.example.com";
  g.recipes.push_back(invalid("the message names another origin", {"Origin"}, E::originMismatch,
                              elsewhere.toJson()));
  return g;
}

Group origins() {
  Group g{"Same origin: the message's origin against the device's", {}};
  auto pair = [](std::string comment, std::string messageOrigin, std::string deviceOrigin,
                 bool same) {
    PushMessage m = message();
    m.origin = std::move(messageOrigin);
    Recipe r = same ? valid(std::move(comment), {"Origin"}, m)
                    : invalid(std::move(comment), {"Origin"}, E::originMismatch, m.toJson());
    r.devices = {device("mac-a", kRight, std::move(deviceOrigin))};
    return r;
  };
  const std::string o(kOrigin);
  g.recipes = {
      pair("scheme and host in capitals", "HTTPS://CHAT.Example.COM", o, true),
      pair("https with its default port 443", "https://chat.example.com:443", o, true),
      pair("http with its default port 80", "http://chat.example.com:80", "http://chat.example.com",
           true),
      pair("http is not https", "http://chat.example.com", o, false),
      pair("https on port 80 is not https", "https://chat.example.com:80", o, false),
      pair("another port", "https://chat.example.com:8443", o, false),
      pair("the same other port", "https://chat.example.com:8443", "https://chat.example.com:8443",
           true),
      pair("path, query and fragment are ignored", "https://chat.example.com/inbox?x=1#top", o,
           true),
      pair("user information is ignored", "https://ops:secret@chat.example.com", o, true),
      pair("international host written raw is not a URL", "https://bücher.example",
           "https://bücher.example", false),
      pair("international host percent-encoded, in other case", "https://B%C3%9CCHER.example",
           "https://b%c3%bccher.example", true),
      pair("international host against its punycode", "https://b%C3%BCcher.example",
           "https://xn--bcher-kva.example", false),
      pair("percent-encoded host letters", "https://ch%61t.example.com", o, true),
      pair("percent-encoded capital in the host", "https://%43hat.example.com", o, true),
      pair("host with a trailing dot", "https://chat.example.com.", o, false),
      pair("IPv6 literal with and without its default port", "https://[2001:db8::1]:443",
           "https://[2001:DB8::1]", true),
      pair("port 65536 is out of range", "https://chat.example.com:65536",
           "https://chat.example.com:65536", false),
      pair("a port separator without digits",
           "https://chat.example.com:", "https://chat.example.com:", false),
      pair("another scheme without a port, the same on both sides", "wss://chat.example.com",
           "wss://chat.example.com", true),
      pair("a bare host name has no origin", "chat.example.com", "chat.example.com", false),
      pair("a mail address URL has no host", "mailto:ops@example.com", "mailto:ops@example.com",
           false),
      pair("an empty host", "https://", "https://", false),
      pair("the device's origin is not a URL", o, "chat.example.com", false),
  };
  return g;
}

// ---- Building and writing ----

boost::json::value deviceJson(const PushDevice& d) {
  return boost::json::parse(d.toJson().reveal());
}

boost::json::object build(const Recipe& r, int tcId) {
  const platform::SymmetricKey key(r.sealKey);
  auto envelope = PushCrypto::seal(platform::bytesOf(r.plaintext), r.keyID, key, nonceFor(tcId));
  if (!envelope) {
    std::fprintf(stderr, "norvo-envelope-vectors: sealing vector %d failed\n", tcId);
    std::exit(1);
  }
  if (r.alterEnvelope) r.alterEnvelope(*envelope);
  boost::json::object payload = PushPayload::wrapping(*envelope);
  if (r.alterPayload) r.alterPayload(payload);

  boost::json::array devices;
  for (const PushDevice& d : r.devices) devices.push_back(deviceJson(d));
  boost::json::array flags;
  for (const std::string& f : r.flags) flags.push_back(boost::json::string(f));
  boost::json::object test;
  test["tcId"] = tcId;
  test["comment"] = r.comment;
  test["flags"] = std::move(flags);
  test["devices"] = std::move(devices);
  test["payload"] = std::move(payload);
  test["now"] = r.now;
  test["result"] = r.error ? "invalid" : "valid";
  test["error"] = r.error ? boost::json::value(name(*r.error)) : boost::json::value(nullptr);
  test["message"] =
      r.opened ? boost::json::value(r.opened->toJsonObject()) : boost::json::value(nullptr);
  return test;
}

// Whole seconds as integers, anything else in plain decimal notation.
std::string numberText(const boost::json::value& v) {
  if (!v.is_double()) return boost::json::serialize(v);
  const double d = v.as_double();
  if (d == static_cast<double>(static_cast<std::int64_t>(d)))
    return std::to_string(static_cast<std::int64_t>(d));
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed);
  return std::string(text, end.ptr);
}

// One member per line down to each test; each test member's value on one line.
void write(std::ostream& out, const boost::json::object& file) {
  out << "{\n";
  for (const char* key : {"algorithm", "version", "numberOfTests"})
    out << "  \"" << key << "\": " << boost::json::serialize(file.at(key)) << ",\n";
  out << "  \"notes\": {\n";
  const auto& notes = file.at("notes").as_object();
  std::size_t i = 0;
  for (const auto& note : notes)
    out << "    " << boost::json::serialize(boost::json::value(note.key())) << ": "
        << boost::json::serialize(note.value()) << (++i < notes.size() ? ",\n" : "\n");
  out << "  },\n  \"testGroups\": [\n";
  const auto& groups = file.at("testGroups").as_array();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g].as_object();
    out << "    {\n      \"comment\": " << boost::json::serialize(group.at("comment"))
        << ",\n      \"tests\": [\n";
    const auto& tests = group.at("tests").as_array();
    for (std::size_t t = 0; t < tests.size(); ++t) {
      out << "        {\n";
      const auto& test = tests[t].as_object();
      std::size_t m = 0;
      for (const auto& member : test)
        out << "          " << boost::json::serialize(boost::json::value(member.key())) << ": "
            << numberText(member.value()) << (++m < test.size() ? ",\n" : "\n");
      out << "        }" << (t + 1 < tests.size() ? ",\n" : "\n");
    }
    out << "      ]\n    }" << (g + 1 < groups.size() ? ",\n" : "\n");
  }
  out << "  ]\n}\n";
}

boost::json::object notes() {
  return boost::json::object{
      {"Kind",
       "A valid payload of each message kind, and of kinds and fields that are absent or unknown."},
      {"Script", "A valid payload whose texts are in another script, or need JSON escapes."},
      {"Freshness",
       "The age test: at most 604800 seconds between at and now; a future at passes; no at, no "
       "test."},
      {"Candidates",
       "Several devices under the envelope's key identifier: tried in the listed order, first "
       "success wins, else the last error."},
      {"Envelope",
       "The envelope under jam is missing or unreadable (notSealed), or fails a test of its own."},
      {"Tamper",
       "A changed nonce, ciphertext, tag or key identifier, or another key: authenticationFailed."},
      {"Plaintext", "The plaintext authenticates but is not a message object: malformed."},
      {"Precedence",
       "Several faults at once: the error of the earliest check is the one reported."},
      {"Origin", "The opened message's origin against the device's: compared by canonical form."},
  };
}

}  // namespace
}  // namespace norvo

int main() {
  using namespace norvo;
  boost::json::array groups;
  int tcId = 0;
  for (const Group& group : {kinds(), freshness(), candidates(), precedence(), origins()}) {
    boost::json::array tests;
    for (const Recipe& recipe : group.recipes) tests.push_back(build(recipe, ++tcId));
    groups.push_back(boost::json::object{{"comment", group.comment}, {"tests", std::move(tests)}});
  }
  boost::json::object file{{"algorithm", "norvo-envelope"},
                           {"version", 1},
                           {"numberOfTests", tcId},
                           {"notes", notes()},
                           {"testGroups", std::move(groups)}};
  std::ios::sync_with_stdio(false);
  write(std::cout, file);
  std::cout.flush();
  return std::cout ? 0 : 1;
}
