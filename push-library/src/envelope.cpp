#include "norvo/push/envelope.hpp"

#include "norvo/platform/base64.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo {
namespace {

std::optional<platform::Bytes> base64Field(const boost::json::object& jam, std::string_view key) {
  const auto text = support::stringField(jam, key);
  if (!text) return std::nullopt;
  return platform::base64Decode(*text);
}

}  // namespace

std::optional<PushEnvelope> PushEnvelope::parse(const boost::json::object& userInfo) noexcept {
  try {
    const auto jamObject = support::objectField(userInfo, "jam");
    if (!jamObject) return std::nullopt;
    const boost::json::object& jam = **jamObject;

    const auto version = support::int64Field(jam, "v");
    if (!version) return std::nullopt;

    const auto keyID = support::stringField(jam, "k");
    if (!keyID || keyID->empty()) return std::nullopt;

    auto nonce = base64Field(jam, "n");
    if (!nonce) return std::nullopt;
    auto ciphertext = base64Field(jam, "c");
    if (!ciphertext) return std::nullopt;

    return PushEnvelope{*version, std::string(*keyID), std::move(*nonce), std::move(*ciphertext)};
  } catch (...) {  // allocation failure on a huge field: no envelope
    return std::nullopt;
  }
}

std::optional<PushEnvelope> PushEnvelope::parsePayload(std::string_view payload) noexcept {
  const auto value = support::parseJson(payload);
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
