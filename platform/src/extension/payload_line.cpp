#include "extension/payload_line.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <utility>

#include "norvo/platform/payload_content.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo::platform::detail {
namespace {

Reply errorReply(std::string_view message) {
  return {boost::json::serialize(boost::json::object{{"error", message}}), true};
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The parser reads a number beyond the range of a double (1e400) as infinity, and the
// serializer writes infinity as "Infinity", which is not JSON: such a payload could never be
// answered with a JSON line, so it is refused. The parser's depth limit bounds the recursion.
bool numbersAreFinite(const boost::json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (const boost::json::object* object = value.if_object())
    return std::all_of(object->begin(), object->end(),
                       [](const auto& member) { return numbersAreFinite(member.value()); });
  if (const boost::json::array* array = value.if_array())
    return std::all_of(array->begin(), array->end(), numbersAreFinite);
  return true;
}

}  // namespace

std::expected<Payload, Reply> readPayloadLine(BoundedLine line) {
  if (line.tooLong || line.text.size() > maxPayloadLineBytes)
    return std::unexpected(errorReply("line too long"));
  if (isBlank(line.text)) return std::unexpected(errorReply("empty line"));
  // Parsed here rather than by support::parseJson, which takes an allocation failure for bad
  // JSON: this one throws to the run, which answers that the line could not be processed.
  boost::system::error_code ec;
  boost::json::value payload = boost::json::parse(line.text, ec, {}, support::jsonParseOptions());
  if (ec) return std::unexpected(errorReply("not JSON"));
  if (!payload.is_object()) return std::unexpected(errorReply("not a JSON object"));
  if (!numbersAreFinite(payload)) return std::unexpected(errorReply("number out of range"));

  const bool mutableContent = isMutableContent(payload.get_object());
  return Payload{contentFromPayload(std::move(payload.get_object())), mutableContent};
}

Reply contentReply(NotificationContent content) {
  return {boost::json::serialize(std::move(content).toJson())};
}

Reply failedLineReply() { return errorReply("line could not be processed"); }

}  // namespace norvo::platform::detail
