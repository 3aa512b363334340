#include "norvo/push/device.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "detail/json.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo {
namespace {

boost::json::object publicMembers(const PushDevice& device) {
  return boost::json::object{{"id", device.id},
                             {"keyID", device.keyID},
                             {"origin", device.origin},
                             {"token", device.token}};
}

// Serialises and wipes the temporary buffers that held the key's base64 text.
std::string serializeWiping(boost::json::object& object) {
  std::string text = boost::json::serialize(object);
  if (auto* key = object.if_contains("key"); key != nullptr && key->is_string()) {
    boost::json::string& keyText = key->get_string();
    platform::wipe(keyText.data(), keyText.size());
  }
  return text;
}

}  // namespace

bool PushDevice::operator==(const PushDevice& other) const noexcept {
  return id == other.id && keyID == other.keyID && platform::constantTimeEqual(key, other.key) &&
         origin == other.origin && token == other.token;
}

std::string PushDevice::toJson() const {
  boost::json::object object = publicMembers(*this);
  std::string keyText = platform::base64Encode(key);
  object["key"] = keyText;
  platform::wipe(keyText.data(), keyText.size());
  return serializeWiping(object);
}

std::string PushDevice::toPublicJson() const {
  return boost::json::serialize(publicMembers(*this));
}

std::optional<PushDevice> PushDevice::fromJson(std::string_view text) noexcept {
  try {
    // The document lives only for this call and holds the key's text.
    detail::ScratchJsonMemory memory;
    auto value = support::parseJson(text, memory.storage());
    if (!value || !value->is_object()) return std::nullopt;
    boost::json::object& object = value->get_object();
    const auto id = support::stringField(object, "id");
    const auto keyID = support::stringField(object, "keyID");
    const auto origin = support::stringField(object, "origin");
    const auto token = support::stringField(object, "token");
    boost::json::value* keyValue = object.if_contains("key");
    if (!id || !keyID || !origin || !token || keyValue == nullptr || !keyValue->is_string())
      return std::nullopt;
    boost::json::string& keyText = keyValue->get_string();
    auto key = platform::base64DecodeSecret(std::string_view(keyText.data(), keyText.size()));
    platform::wipe(keyText.data(), keyText.size());
    if (!key) return std::nullopt;
    return PushDevice{std::string(*id), std::string(*keyID), std::move(*key), std::string(*origin),
                      std::string(*token)};
  } catch (...) {  // allocation failure: no record
    return std::nullopt;
  }
}

}  // namespace norvo
