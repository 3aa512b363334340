// Encrypts standard input for a subscription and writes the body, in URL-safe base64, for
// checks made outside the library (web_push_independent.py).
//
//     norvo-web-push-encrypt SUBSCRIPTION_JSON < payload
//
// Exit status: 0 written, 1 refused (the reason's name on standard error), 2 usage.

#include <iostream>
#include <iterator>
#include <string>

#include "norvo/platform/base64.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/web_push_encryption.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: norvo-web-push-encrypt SUBSCRIPTION_JSON < payload\n";
    return 2;
  }
  const auto subscription = norvo::PushSubscription::parse(argv[1]);
  if (!subscription) {
    std::cerr << norvo::name(subscription.error()) << "\n";
    return 1;
  }
  const std::string payload{std::istreambuf_iterator<char>(std::cin), {}};
  const auto body =
      norvo::WebPushEncryption::encrypt(norvo::platform::bytesOf(payload), *subscription);
  if (!body) {
    std::cerr << norvo::name(body.error()) << "\n";
    return 1;
  }
  std::cout << norvo::platform::base64UrlEncode(*body) << "\n";
  return 0;
}
