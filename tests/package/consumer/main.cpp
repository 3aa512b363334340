// A minimal application of the installed library, all of it: seal a message, save its device
// in a keychain file, and open the message through that keychain.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "norvo/push.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path keychain = argv[1];
  const norvo::platform::SecretBytes keyBytes(32, 0x5a);
  const norvo::platform::SymmetricKey key(keyBytes);
  const auto nonce = norvo::platform::randomBytes(12);
  if (!nonce) return 1;
  const norvo::PushMessage message{"Title",     "Body", "c", "message", "https://chat.example.com",
                                   std::nullopt};
  const std::string json = message.toJson();
  const auto envelope = norvo::PushCrypto::seal(norvo::platform::bytesOf(json), "k1", key, *nonce);
  if (!envelope) return 1;

  norvo::KeychainPushKeyStore store(std::nullopt, keychain);
  if (!store.save({"mac-1", "k1", keyBytes, "https://chat.example.com", ""})) return 1;
  const auto opened = norvo::PushDecryptor(store).open(*envelope, std::chrono::system_clock::now());
  if (!opened || *opened != message) return 1;
  if (!norvo::PushOrigin::same(opened->origin, "HTTPS://chat.example.com:443")) return 1;
  std::printf("ok %s\n", NORVO_PUSH_VERSION);
  return 0;
}
