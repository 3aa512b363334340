// The extension process: the runtime makes a NotificationService for each request.

#include <memory>

#include "NotificationService.hpp"
#include "norvo/platform/extension.hpp"

int main(int argc, char** argv) {
  return norvo::platform::extensionMain(
      argc, argv, [] { return std::make_unique<norvo::NotificationService>(); });
}
