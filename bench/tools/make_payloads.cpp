// Writes what the whole-process benchmarks feed the extension: one device saved in a keychain
// file, and payload lines sealed for it, each with a fresh nonce and sent now.
//
//   norvo-bench-payloads KEYCHAIN_FILE ACCESS_GROUP COUNT > payloads.jsonl

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "bench_support.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/payload.hpp"

int main(int argc, char** argv) {
  using namespace norvo;
  if (argc != 4) {
    std::fprintf(stderr, "usage: norvo-bench-payloads KEYCHAIN_FILE ACCESS_GROUP COUNT\n");
    return 2;
  }
  const std::string_view countText = argv[3];
  std::size_t count = 0;
  const auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (parsed.ec != std::errc() || parsed.ptr != countText.data() + countText.size()) {
    std::fprintf(stderr, "norvo-bench-payloads: COUNT must be a whole number\n");
    return 2;
  }

  // A random key, so that a keychain left behind holds nothing anyone could reuse.
  auto key = platform::SymmetricKey::random(32);
  if (!key) return 1;
  const platform::ByteView keyBytes = key->secretBytes();
  PushDevice device{.id = "bench-device",
                    .keyID = std::string(bench::kKeyID),
                    .key = platform::SecretBytes(keyBytes.begin(), keyBytes.end()),
                    .origin = std::string(bench::kOrigin),
                    .token = "bench-token"};
  KeychainPushKeyStore store(std::string(argv[2]), argv[1]);
  if (auto saved = store.save(device); !saved) {
    std::fprintf(stderr, "norvo-bench-payloads: saving the device failed (status %d)\n",
                 saved.error().status);
    return 1;
  }

  const PushMessage message = bench::typicalMessage(std::chrono::system_clock::now());
  std::ios::sync_with_stdio(false);
  for (std::size_t i = 0; i < count; ++i) {
    const auto payload = PushPayload::seal(message, bench::kKeyID, *key);
    if (!payload) return 1;
    std::cout << *payload << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
