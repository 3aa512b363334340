// Message bodies as a device receives them: any bytes are opened or refused with a reason,
// never a fault. The device's keys are fixed, so a body that opens is one that was encrypted
// for it (the seeds hold such bodies; mutations of them must be refused or open to a payload
// that encrypts again to a body the device opens).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/push/content_coding.hpp"
#include "norvo/push/web_push_encryption.hpp"
#include "norvo/push/web_push_receiver.hpp"

namespace {

// The device of RFC 8291's example, so that its example body is a seed that opens.
const norvo::WebPushReceiver& device() {
  static const norvo::WebPushReceiver made = [] {
    auto key = norvo::P256PrivateKey::fromScalar(
        *norvo::platform::base64UrlDecode("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"));
    return *norvo::WebPushReceiver::create(
        std::move(*key), *norvo::platform::base64UrlDecodeSecret("BTBZMqHH6r4Tts7J_aSIgg"));
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norvo::fuzz::require;
  const norvo::platform::ByteView body(data, size);
  const auto header = norvo::Aes128gcm::readHeader(body);
  if (header) require(header->length <= size && header->recordSize >= 18);
  // The content coding alone, under a key of the body's own first bytes.
  (void)norvo::Aes128gcm::decrypt(body.first(std::min<std::size_t>(size, 16)), body);
  const auto opened = device().decrypt(body);
  if (!opened) return 0;
  require(header.has_value() && opened->size() + 103 <= size);
  const norvo::PushSubscription subscription{"https://push.example.net/p", device().publicPoint(),
                                             device().auth(), std::nullopt};
  const auto again = norvo::WebPushEncryption::encrypt(*opened, subscription);
  require(again.has_value());
  const auto reopened = device().decrypt(*again);
  require(reopened && *reopened == *opened);
  return 0;
}
