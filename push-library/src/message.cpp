#include "norvo/push/message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "detail/json.hpp"

namespace norvo {

std::optional<PushMessage> PushMessage::fromJson(std::string_view text) noexcept {
  // The document lives only for this call and holds the decrypted title and body.
  detail::ScratchJsonMemory memory;
  const auto value = detail::parseJson(text, memory.storage());
  if (!value) return std::nullopt;
  return fromJson(*value);
}

std::optional<PushMessage> PushMessage::fromJson(const boost::json::value& value) noexcept {
  try {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    // Keys are read in this order; the first failure ends the reading.
    auto title = detail::requiredString(*object, "title");
    if (!title) return std::nullopt;
    auto body = detail::requiredString(*object, "body");
    if (!body) return std::nullopt;
    auto conversation = detail::optionalString(*object, "conversation");
    if (!conversation) return std::nullopt;
    auto kind = detail::optionalString(*object, "kind");
    if (!kind) return std::nullopt;
    auto origin = detail::requiredString(*object, "origin");
    if (!origin) return std::nullopt;
    auto at = detail::optionalInt64(*object, "at");
    if (!at) return std::nullopt;
    return PushMessage{std::move(*title), std::move(*body),   std::move(*conversation),
                       std::move(*kind),  std::move(*origin), *at};
  } catch (...) {  // allocation failure while copying text: no message
    return std::nullopt;
  }
}

boost::json::object PushMessage::toJsonObject() const {
  boost::json::object object;
  object["title"] = title;
  object["body"] = body;
  if (conversation) object["conversation"] = *conversation;
  if (kind) object["kind"] = *kind;
  object["origin"] = origin;
  if (at) object["at"] = *at;
  return object;
}

std::string PushMessage::toJson() const { return boost::json::serialize(toJsonObject()); }

}  // namespace norvo
