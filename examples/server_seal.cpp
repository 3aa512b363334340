// A server seals a message for one registered device: the whole push payload, ready to send.
//
//   server_seal [KEY_FILE]    the device's 256-bit key as base64 (default: a fresh key)

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/payload.hpp"

namespace {

std::optional<norvo::platform::SymmetricKey> deviceKey(int argc, char** argv) {
  if (argc < 2) return norvo::platform::SymmetricKey::random(32);
  std::ifstream file(argv[1]);
  std::string text;
  std::getline(file, text);
  auto bytes = norvo::platform::base64DecodeSecret(text);
  if (!bytes) return std::nullopt;
  return norvo::platform::SymmetricKey(std::move(*bytes));
}

}  // namespace

int main(int argc, char** argv) {
  using norvo::PushMessage;
  using norvo::PushPayload;

  // The device's key and key identifier, as the application registered them with us.
  const auto key = deviceKey(argc, argv);
  if (!key) return 1;
  const std::string keyID = "k1";

  // No "at": the payload is stamped with the current time, so that it goes stale in 7 days.
  const PushMessage message{.title = "Dana in #launch",
                            .body = "Ship it?",
                            .conversation = "c-42",
                            .kind = "message",
                            .origin = "https://chat.example.com",
                            .at = std::nullopt};
  const auto payload = PushPayload::seal(message, keyID, *key);
  if (!payload) {
    std::printf("not sealed: %s\n", std::string(norvo::name(payload.error())).c_str());
    return 1;
  }
  std::printf("%s\n", payload->c_str());  // hand this to the push service for the device

  // What no device could ever open is refused before sending, saying why.
  PushMessage withoutServer = message;
  withoutServer.origin = "chat.example.com";
  const auto refused = PushPayload::seal(withoutServer, keyID, *key);
  std::printf("refused: %s\n", std::string(norvo::name(refused.error())).c_str());
  return refused ? 1 : 0;
}
