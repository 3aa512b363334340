// Sealing a message from outside text (the input's lines: key identifier, title, body, origin,
// conversation): what `PushPayload::seal` accepts, a device with that key and origin opens
// to the same message, its time stamped; what it refuses names one reason and writes nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvo;
  using fuzz::require;
  using fuzz::splitFirst;
  auto [keyID, rest1] = splitFirst(fuzz::textOf(data, size));
  auto [title, rest2] = splitFirst(rest1);
  auto [body, rest3] = splitFirst(rest2);
  auto [origin, conversation] = splitFirst(rest3);

  const PushMessage message{std::string(title), std::string(body),   std::string(conversation),
                            "message",          std::string(origin), std::nullopt};
  const platform::Bytes keyBytes(32, 0x5a);
  const platform::SymmetricKey key(keyBytes);
  const platform::Bytes nonce(PushCrypto::nonceLength, 0x01);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto payload = PushPayload::seal(message, keyID, key, nonce, now);
  if (!payload) return 0;

  const auto store = InMemoryPushKeyStore::make(
      {PushDevice{"d", std::string(keyID), platform::SecretBytes(keyBytes.begin(), keyBytes.end()),
                  std::string(origin), "t"}});
  const auto envelope = PushEnvelope::parsePayload(*payload);
  require(envelope.has_value());
  const auto opened = PushDecryptor(*store).open(*envelope, now);
  require(opened.has_value());
  PushMessage stamped = message;
  stamped.at = 1'700'000'000;
  require(*opened == stamped);
  return 0;
}
