// The extension process: the runtime makes a NotificationService for each request.

#include <memory>

#include "NotificationService.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/platform/extension.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/version.hpp"

int main(int argc, char** argv) {
  // The process only opens envelopes, once per push: it starts OpenSSL without the system's
  // configuration, which costs more than the opening. Should OpenSSL not start, each request
  // still gets its answer (the placeholder), so the run goes on either way.
  (void)norvo::platform::startCryptoWithoutConfiguration();
  return norvo::platform::extensionMain(
      argc, argv, [] { return std::make_unique<norvo::NotificationService>(); },
      {// The version belongs to this program, not to the runtime, which knows no product.
       .version = NORVO_PUSH_VERSION,
       // No keychain file stays open while the process waits for the next push.
       .beforeWaitingForInput = norvo::platform::closeIdleKeychainConnections});
}
