// A sealing server's use of the installed library, with NorvoPush::Core alone: seal a message,
// open it through the decryptor over an in-memory store, and compute a thread identifier.
#include <chrono>
#include <cstdio>

#include "norvo/push.hpp"

int main() {
  const norvo::platform::SecretBytes keyBytes(32, 0x5a);
  const norvo::platform::SymmetricKey key(keyBytes);
  const auto nonce = norvo::platform::randomBytes(12);
  if (!nonce) return 1;
  const norvo::PushMessage message{"Title",     "Body", "c", "message", "https://chat.example.com",
                                   std::nullopt};
  const std::string json = message.toJson();
  const auto envelope = norvo::PushCrypto::seal(norvo::platform::bytesOf(json), "k1", key, *nonce);
  if (!envelope) return 1;

  const auto store = norvo::InMemoryPushKeyStore::make(
      {norvo::PushDevice{"mac-1", "k1", keyBytes, "https://chat.example.com", ""}});
  const auto opened =
      norvo::PushDecryptor(*store).open(*envelope, std::chrono::system_clock::now());
  if (!opened || *opened != message) return 1;
  if (norvo::PushThreadID::compute("launch", key).size() != 16) return 1;
  std::printf("ok %s\n", NORVO_PUSH_VERSION);
  return 0;
}
