#include "norvo/push/envelope.hpp"

#include "detail/json.hpp"
#include "norvo/platform/base64.hpp"

namespace norvo {
namespace {

std::optional<platform::Bytes> base64Field(const boost::json::object& jam, std::string_view key) {
  const boost::json::value* value = jam.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const boost::json::string& text = value->get_string();
  return platform::base64Decode(std::string_view(text.data(), text.size()));
}

}  // namespace

std::optional<PushEnvelope> PushEnvelope::parse(const boost::json::object& userInfo) noexcept {
  try {
    const boost::json::value* jamValue = userInfo.if_contains("jam");
    if (jamValue == nullptr || !jamValue->is_object()) return std::nullopt;
    const boost::json::object& jam = jamValue->get_object();

    const boost::json::value* v = jam.if_contains("v");
    if (v == nullptr) return std::nullopt;
    const auto version = detail::asInt64(*v);
    if (!version) return std::nullopt;

    auto keyID = detail::requiredString(jam, "k");
    if (!keyID || keyID->empty()) return std::nullopt;

    auto nonce = base64Field(jam, "n");
    if (!nonce) return std::nullopt;
    auto ciphertext = base64Field(jam, "c");
    if (!ciphertext) return std::nullopt;

    return PushEnvelope{*version, std::move(*keyID), std::move(*nonce), std::move(*ciphertext)};
  } catch (...) {  // allocation failure on a huge field: no envelope
    return std::nullopt;
  }
}

std::optional<PushEnvelope> PushEnvelope::parsePayload(std::string_view payload) noexcept {
  const auto value = detail::parseJson(payload);
  if (!value || !value->is_object()) return std::nullopt;
  return parse(value->get_object());
}

boost::json::object PushEnvelope::dictionary() const {
  // The base64 texts are written straight into the JSON strings, not copied there.
  const auto base64 = [](platform::ByteView bytes) {
    boost::json::string text;
    text.resize(platform::base64EncodedLength(bytes.size()));
    platform::base64EncodeTo(bytes, text.data());
    return text;
  };
  boost::json::object jam;
  jam.reserve(4);
  jam.emplace("v", version);
  jam.emplace("k", keyID);
  jam.emplace("n", base64(nonce));
  jam.emplace("c", base64(ciphertext));
  return jam;
}

}  // namespace norvo
