// The extension runtime's lines, without its threads: the input is split into lines as the
// runtime reads them, and each line goes through the runtime's line protocol, from text to
// content (or an error line) and back to text. Every input line gets exactly one output line,
// in order; an object gets its content's JSON form, which reads back (equal, and carrying the
// whole payload, when no double is involved); anything else, a number beyond a double's range
// included, gets {"error": ...}.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/line_io.hpp"
#include "extension/payload_line.hpp"
#include "extension/reading_turn.hpp"
#include "fuzz_support.hpp"
#include "norvo/platform/notifications.hpp"
#include "norvo/platform/payload_content.hpp"

namespace {

using namespace norvo::platform;
using norvo::fuzz::require;

// The lines as the runtime reads them: split at line breaks, the last one kept when it is
// not empty.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto [line, rest] = norvo::fuzz::splitFirst(text);
    lines.push_back(line);
    text = rest;
  }
  return lines;
}

std::optional<boost::json::value> parsed(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

// True when some number in `value` is a double meeting `test`.
template <typename Test>
bool anyDouble(const boost::json::value& value, const Test& test) {
  if (value.is_double()) return test(value.get_double());
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object)
      if (anyDouble(member.value(), test)) return true;
  }
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (anyDouble(element, test)) return true;
  }
  return false;
}

// Numbers beyond a double's range read as infinity, which has no JSON form: the runtime
// refuses such a line.
bool hasInfinity(const boost::json::value& value) {
  return anyDouble(value, [](double number) { return !std::isfinite(number); });
}

// Boost.JSON 1.81 reads some decimal texts a few units in the last place away from the
// nearest double, so a written double may read back slightly different.
bool hasDouble(const boost::json::value& value) {
  return anyDouble(value, [](double) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::fuzz::textOf(data, size);
  std::istringstream input{std::string(text)};
  detail::ReadingTurn turn(detail::streamSource(input), maxPayloadLineBytes, nullptr);

  // Each line answered as the runtime answers it when no service is made.
  std::string written;
  std::size_t answered = 0;
  std::size_t errorReplies = 0;
  std::size_t serviceRequests = 0;
  std::string line;
  for (;;) {
    const detail::ReadingTurn::Result read = turn.next(line);
    if (read == detail::ReadingTurn::Result::end) break;
    auto taken = detail::readPayloadLine(
        {.text = line, .tooLong = read == detail::ReadingTurn::Result::tooLong});
    if (taken && taken->mutableContent) ++serviceRequests;
    const detail::Reply reply =
        taken ? detail::contentReply(std::move(taken->content)) : std::move(taken.error());
    if (reply.isError) ++errorReplies;
    written += reply.text;
    written += '\n';
    ++answered;
  }
  require(turn.error() == 0);

  const std::vector<std::string_view> inputs = linesOf(text);
  const std::vector<std::string_view> outputs = linesOf(written);
  require(answered == inputs.size() && outputs.size() == inputs.size());

  std::size_t errors = 0;
  std::size_t services = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto reply = parsed(outputs[i]);
    require(reply && reply->is_object());
    const auto payload = inputs[i].size() <= maxPayloadLineBytes ? parsed(inputs[i]) : std::nullopt;
    if (!payload || !payload->is_object() || hasInfinity(*payload)) {
      ++errors;
      require(reply->as_object().size() == 1 && reply->as_object().contains("error") &&
              reply->as_object().at("error").is_string());
      continue;
    }
    const boost::json::object& object = payload->get_object();
    if (isMutableContent(object)) ++services;
    // The line is the content's JSON form, and it reads back.
    const NotificationContent expected = contentFromPayload(object);
    require(outputs[i] == boost::json::serialize(expected.toJson()));
    const auto content = NotificationContent::fromJson(*reply);
    require(content.has_value());
    if (!hasDouble(object)) require(*content == expected && content->userInfo == object);
  }
  require(errorReplies == errors);
  require(serviceRequests == services);
  return 0;
}
