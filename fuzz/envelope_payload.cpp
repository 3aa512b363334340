// Envelope parsing from raw payload bytes: never crashes, agrees with parsing the same JSON
// as a user info, and what `dictionary` writes parses back into the same envelope.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "norvo/push/envelope.hpp"

using norvo::PushEnvelope;
using norvo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = norvo::fuzz::textOf(data, size);
  const auto envelope = PushEnvelope::parsePayload(payload);

  // The payload entry is the user-info entry applied to the parsed object.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(payload, ec);
  if (!ec && parsed.is_object()) {
    require(PushEnvelope::parse(parsed.get_object()) == envelope);
  } else {
    require(!envelope);
  }
  if (!envelope) return 0;

  require(!envelope->keyID.empty());
  const boost::json::object userInfo{{"jam", envelope->dictionary()}};
  require(userInfo.at("jam").as_object().size() == 4);
  require(PushEnvelope::parse(userInfo) == envelope);
  require(PushEnvelope::parsePayload(boost::json::serialize(userInfo)) == envelope);
  return 0;
}
