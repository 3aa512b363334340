// Action requests and tap routes against an in-memory store with fixed devices.
//
// Input: one flags character, then three fields separated by line breaks (by NUL bytes when
// flags bit 2 is set, so the words may hold line breaks). Flags bit 0: sealed (see below);
// bit 1: the categories were built with `writtenInApp`. Field 1 is the action identifier,
// field 2 the typed words, and field 3 either a whole user info as JSON (unsealed) or a
// message's JSON, which is sealed under the first device's key so that opening, the kind
// mapping and the trimming are reached (sealed).

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "fuzz_support.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/action_request.hpp"
#include "norvo/push/category.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/origin.hpp"
#include "norvo/push/route.hpp"

namespace {

using namespace norvo;
using fuzz::require;

constexpr std::string_view kKeyID = "k1";
constexpr std::string_view kOrigin = "https://chat.example.com";
constexpr std::int64_t kNowSeconds = 1'700'000'000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));
const platform::Bytes kNonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Two devices share the key identifier, so every open tries a wrong key as well.
const InMemoryPushKeyStore& store() {
  static const auto shared = InMemoryPushKeyStore::make({
      PushDevice{"dev-1", std::string(kKeyID), platform::SecretBytes(32, 0x11),
                 std::string(kOrigin), "tok-1"},
      PushDevice{"dev-2", std::string(kKeyID), platform::SecretBytes(32, 0x22),
                 "https://other.example", "tok-2"},
  });
  return *shared;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What every request made must satisfy, whatever the input.
void checkRequest(const PushActionRequest& request, std::string_view identifier,
                  std::optional<std::string_view> words, bool writtenInApp,
                  const std::optional<PushRoute>& route) {
  require(rawValue(request.action) == identifier);
  // A request needs everything a route needs, and names the same place.
  require(route && route->origin == request.origin &&
          route->conversationID == request.conversationID);
  require(request.words.has_value() == (takesWords(request.action) && !writtenInApp));
  if (request.words) {
    const std::string& text = *request.words;
    require(!text.empty() && !isAsciiSpace(text.front()) && !isAsciiSpace(text.back()));
    require(words && words->find(text) != std::string_view::npos);
  }
}

// The sealed mode knows the message, so it knows what must come out.
void checkAgainstMessage(std::string_view messageJson, std::string_view identifier,
                         std::optional<std::string_view> words, bool writtenInApp,
                         const std::optional<PushRoute>& route,
                         const std::optional<PushActionRequest>& request) {
  const auto message = PushMessage::fromJson(messageJson);
  const bool opens = message && (!message->at || *message->at >= kNowSeconds - 604'800) &&
                     PushOrigin::same(message->origin, kOrigin);
  const bool routes = opens && message->conversation.has_value();
  require(route.has_value() == routes);
  if (!routes) return;
  require(route->origin == message->origin && route->conversationID == *message->conversation);

  // When the action is offered and plainly usable words are there, a request must be made.
  // Only ASCII words are judged: words that are not UTF-8 give no request for any action.
  const auto action = PushActions::fromRawValue(identifier);
  const auto category = PushCategories::fromKind(message->kind);
  const auto offered = category ? actions(*category) : std::span<const PushAction>{};
  if (!action || std::find(offered.begin(), offered.end(), *action) == offered.end()) {
    require(!request);
    return;
  }
  const bool takesWordsHere = takesWords(*action) && !writtenInApp;
  const std::string_view text = words.value_or("");
  const bool asciiOnly =
      std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  const bool hasNonSpace = !std::all_of(text.begin(), text.end(), isAsciiSpace);
  if (!asciiOnly) return;
  require(request.has_value() == (!takesWordsHere || hasNonSpace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sealed = (data[0] & 1) != 0;
  const bool writtenInApp = (data[0] & 2) != 0;
  const char separator = (data[0] & 4) != 0 ? '\0' : '\n';
  const auto [identifier, afterIdentifier] =
      fuzz::splitFirst(fuzz::textOf(data + 1, size - 1), separator);
  const auto [wordsLine, rest] = fuzz::splitFirst(afterIdentifier, separator);
  // An empty words line stands for no words at all; the action treats both alike.
  const std::optional<std::string_view> words =
      wordsLine.empty() ? std::nullopt : std::optional(wordsLine);

  boost::json::object userInfo;
  if (sealed) {
    static const platform::SymmetricKey key(platform::Bytes(32, 0x11));
    const auto envelope = PushCrypto::seal(platform::bytesOf(rest), kKeyID, key, kNonce);
    require(envelope.has_value());
    userInfo = {{"aps", {{"alert", "clear text that is never used"}}},
                {"jam", envelope->dictionary()}};
  } else {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(rest, ec);
    if (ec || !parsed.is_object()) return 0;
    userInfo = std::move(parsed.get_object());
  }

  const auto route = PushRoute::make(userInfo, store(), kNow);
  const auto request =
      PushActionRequest::make(identifier, userInfo, words, store(), kNow, writtenInApp);
  if (request) checkRequest(*request, identifier, words, writtenInApp, route);
  if (sealed) checkAgainstMessage(rest, identifier, words, writtenInApp, route, request);
  return 0;
}
