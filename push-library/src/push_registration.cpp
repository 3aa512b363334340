#include "norvo/push/push_registration.hpp"

#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <utility>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo {
namespace {

// 32 random bytes: 43 URL-safe characters, well inside the distributor's 100, and too many to
// guess or to meet twice.
constexpr std::size_t tokenRandomBytes = 32;

bool isUrlSafeCharacter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A token this system could have made: what the distributor and the store match exactly, so a
// stored record with anything else has been changed outside this system.
bool isToken(std::string_view token) noexcept {
  if (token.empty() || token.size() > PushRegistration::maxTokenLength) return false;
  for (const char c : token)
    if (!isUrlSafeCharacter(c)) return false;
  return true;
}

std::optional<std::string> randomToken() {
  platform::Bytes bytes(tokenRandomBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return platform::base64UrlEncode(bytes);
}

}  // namespace

std::optional<PushRegistration> PushRegistration::create(const PushDevice& device) {
  auto key = P256PrivateKey::generate();
  if (!key) return std::nullopt;
  platform::SecretBytes auth(PushSubscription::authLength);
  if (RAND_bytes(auth.data(), static_cast<int>(auth.size())) != 1) return std::nullopt;
  auto token = randomToken();
  if (!token) return std::nullopt;
  return PushRegistration{device.origin, device.id,       std::move(*token),
                          std::string(), std::move(*key), std::move(auth)};
}

std::optional<PushSubscription> PushRegistration::subscription() const {
  if (endpoint.empty()) return std::nullopt;
  // Checked as an application server will read it, so what is handed out is what `send` takes:
  // an endpoint that is no absolute URL gives no subscription.
  PushSubscription unchecked{endpoint, key.publicPoint(), auth, std::nullopt};
  auto checked = PushSubscription::parse(unchecked.toJson().reveal());
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::optional<WebPushReceiver> PushRegistration::receiver() const {
  return WebPushReceiver::create(key, auth);
}

platform::SecretText PushRegistration::toJson() const {
  // The key's PEM and the auth secret's text are the secrets themselves: both are written
  // straight into wiped memory, as is the whole text.
  const platform::SecretText pem = key.pem();
  platform::WipingJsonMemory memory;
  boost::json::object object(memory.storage());
  object.reserve(6);
  object.emplace("origin", origin);
  object.emplace("deviceID", deviceID);
  object.emplace("token", token);
  object.emplace("endpoint", endpoint);
  object.emplace("key", pem.reveal());
  boost::json::string& authText = object["auth"].emplace_string();
  authText.resize(platform::base64EncodedLength(auth.size()));
  platform::base64EncodeTo(auth, authText.data());
  platform::SecretText text;
  text.reserve(origin.size() + deviceID.size() + token.size() + endpoint.size() + pem.size() +
               authText.size() + 96);
  platform::appendJson(text, object);
  return text;
}

std::optional<PushRegistration> PushRegistration::fromJson(std::string_view json) noexcept {
  try {
    // The document lives only for this call and holds the key's and the secret's text.
    platform::WipingJsonMemory memory;
    auto value = support::parseJson(json, memory.storage());
    if (!value || !value->is_object()) return std::nullopt;
    const boost::json::object& object = value->get_object();
    const auto origin = support::stringField(object, "origin");
    const auto deviceID = support::stringField(object, "deviceID");
    const auto token = support::stringField(object, "token");
    const auto endpoint = support::stringField(object, "endpoint");
    const auto keyText = support::stringField(object, "key");
    const auto authText = support::stringField(object, "auth");
    if (!origin || !deviceID || !token || !endpoint || !keyText || !authText) return std::nullopt;
    if (!isToken(*token)) return std::nullopt;
    auto key = P256PrivateKey::fromPem(*keyText);
    if (!key) return std::nullopt;
    auto auth = platform::base64DecodeSecret(*authText);
    if (!auth || auth->size() != PushSubscription::authLength) return std::nullopt;
    return PushRegistration{std::string(*origin),   std::string(*deviceID), std::string(*token),
                            std::string(*endpoint), std::move(*key),        std::move(*auth)};
  } catch (...) {  // allocation failure: no record
    return std::nullopt;
  }
}

}  // namespace norvo
