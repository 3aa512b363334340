// The stored device record: reading never crashes and never gives a partial record, a record
// read writes and reads back equal, and the public form never carries the key.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "norvo/push/device.hpp"

using norvo::PushDevice;
using norvo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto device = PushDevice::fromJson(norvo::fuzz::textOf(data, size));
  if (!device) return 0;

  require(PushDevice::fromJson(device->toJson().reveal()) == device);

  boost::system::error_code ec;
  const boost::json::value shown = boost::json::parse(device->toPublicJson(), ec);
  require(!ec && shown.is_object());
  require(shown.as_object().size() == 4 && !shown.as_object().contains("key"));
  return 0;
}
