// Push subscription records: any text is read or refused without a fault; a record that is
// read writes back a text that reads as the same record, and its device key is a point on
// the curve and its auth secret 16 bytes.

#include "norvo/push/push_subscription.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "norvo/push/p256_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norvo::fuzz::require;
  const auto subscription = norvo::PushSubscription::parse(norvo::fuzz::textOf(data, size));
  if (!subscription) return 0;
  require(norvo::isP256Point(subscription->p256dh));
  require(subscription->auth.size() == norvo::PushSubscription::authLength);
  const auto again = norvo::PushSubscription::parse(subscription->toJson().reveal());
  require(again && *again == *subscription);
  return 0;
}
