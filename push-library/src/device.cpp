#include "norvo/push/device.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo {
namespace {

boost::json::object publicMembers(const PushDevice& device) {
  return boost::json::object{{"id", device.id},
                             {"keyID", device.keyID},
                             {"origin", device.origin},
                             {"token", device.token}};
}

}  // namespace

bool PushDevice::operator==(const PushDevice& other) const noexcept {
  return id == other.id && keyID == other.keyID && platform::constantTimeEqual(key, other.key) &&
         origin == other.origin && token == other.token;
}

platform::SecretText PushDevice::toJson() const {
  // The key's text is the key: written straight into wiped memory, as is the whole text.
  platform::WipingJsonMemory memory;
  boost::json::object object(memory.storage());
  object.reserve(5);
  object.emplace("id", id);
  object.emplace("keyID", keyID);
  object.emplace("origin", origin);
  object.emplace("token", token);
  boost::json::string& keyText = object["key"].emplace_string();
  keyText.resize(platform::base64EncodedLength(key.size()));
  platform::base64EncodeTo(key, keyText.data());
  platform::SecretText text;
  text.reserve(id.size() + keyID.size() + origin.size() + token.size() + keyText.size() + 64);
  platform::appendJson(text, object);
  return text;
}

std::string PushDevice::toPublicJson() const {
  return boost::json::serialize(publicMembers(*this));
}

std::optional<PushDevice> PushDevice::fromJson(std::string_view text) noexcept {
  try {
    // The document lives only for this call and holds the key's text.
    platform::WipingJsonMemory memory;
    auto value = support::parseJson(text, memory.storage());
    if (!value || !value->is_object()) return std::nullopt;
    boost::json::object& object = value->get_object();
    const auto id = support::stringField(object, "id");
    const auto keyID = support::stringField(object, "keyID");
    const auto origin = support::stringField(object, "origin");
    const auto token = support::stringField(object, "token");
    const auto keyText = support::stringField(object, "key");
    if (!id || !keyID || !origin || !token || !keyText) return std::nullopt;
    auto key = platform::base64DecodeSecret(*keyText);
    if (!key) return std::nullopt;
    return PushDevice{std::string(*id), std::string(*keyID), std::move(*key), std::string(*origin),
                      std::string(*token)};
  } catch (...) {  // allocation failure: no record
    return std::nullopt;
  }
}

}  // namespace norvo
