// A minimal application of the installed library: seal a message and open it back.
#include <chrono>
#include <cstdio>

#include "norvo/push/crypto.hpp"
#include "norvo/push/origin.hpp"

int main() {
  const auto key = norvo::platform::SymmetricKey::random(32);
  const auto nonce = norvo::platform::randomBytes(12);
  if (!key || !nonce) return 1;
  const norvo::PushMessage message{"Title", "Body", "c", "message", "https://chat.example.com",
                                   std::nullopt};
  const std::string json = message.toJson();
  const auto envelope =
      norvo::PushCrypto::seal(norvo::platform::bytesOf(json), "k1", *key, *nonce);
  if (!envelope) return 1;
  const auto opened =
      norvo::PushCrypto::open(*envelope, *key, std::chrono::system_clock::now());
  if (!opened || *opened != message) return 1;
  if (!norvo::PushOrigin::same(opened->origin, "HTTPS://chat.example.com:443")) return 1;
  std::puts("ok");
  return 0;
}
