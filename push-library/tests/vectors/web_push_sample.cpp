// Both sides of message encryption from the command line, for checks made outside the
// library: web_push_independent.py opens what "encrypt" made; the tool's tests open what the
// tool sent with "open".
//
//     norvo-web-push-sample encrypt SUBSCRIPTION_JSON < payload > body (URL-safe base64)
//     norvo-web-push-sample open PRIVATE_SCALAR AUTH < body > payload (scalar and auth in
//                                                                   URL-safe base64)
//
// Exit status: 0 done, 1 refused (the reason's name on standard error), 2 usage.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "norvo/platform/base64.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/web_push_encryption.hpp"
#include "norvo/push/web_push_receiver.hpp"

namespace {

int usage() {
  std::cerr << "usage: norvo-web-push-sample encrypt SUBSCRIPTION_JSON < payload\n"
               "       norvo-web-push-sample open PRIVATE_SCALAR AUTH < body\n";
  return 2;
}

int refused(std::string_view reason) {
  std::cerr << reason << "\n";
  return 1;
}

int encrypt(const char* subscriptionJson) {
  const auto subscription = norvo::PushSubscription::parse(subscriptionJson);
  if (!subscription) return refused(norvo::name(subscription.error()));
  const std::string payload{std::istreambuf_iterator<char>(std::cin), {}};
  const auto body =
      norvo::WebPushEncryption::encrypt(norvo::platform::bytesOf(payload), *subscription);
  if (!body) return refused(norvo::name(body.error()));
  std::cout << norvo::platform::base64UrlEncode(*body) << "\n";
  return 0;
}

int open(const char* scalarText, const char* authText) {
  const auto scalar = norvo::platform::base64UrlDecodeSecret(scalarText);
  auto auth = norvo::platform::base64UrlDecodeSecret(authText);
  if (!scalar || !auth) return usage();
  auto key = norvo::P256PrivateKey::fromScalar(*scalar);
  if (!key) return usage();
  const auto device = norvo::WebPushReceiver::create(std::move(*key), std::move(*auth));
  if (!device) return usage();
  const std::string body{std::istreambuf_iterator<char>(std::cin), {}};
  const auto payload = device->decrypt(norvo::platform::bytesOf(body));
  if (!payload) return refused(norvo::name(payload.error()));
  std::cout << norvo::platform::textOf(*payload);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "encrypt" && argc == 3) return encrypt(argv[2]);
  if (mode == "open" && argc == 4) return open(argv[2], argv[3]);
  return usage();
}
