// Opening and sealing, each beside its floor: AES-256-GCM of the same bytes through OpenSSL
// EVP directly. The floors are what no implementation of the format can avoid; the ratio to
// them is what the library adds (envelope parsing, key handling, message JSON, origin test).

#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/origin.hpp"
#include "norvo/push/payload.hpp"

namespace norvo::bench {
namespace {

using std::chrono::system_clock;

const system_clock::time_point kSentAt = system_clock::time_point(std::chrono::seconds(1700000000));
const system_clock::time_point kNow = kSentAt + std::chrono::seconds(60);
constexpr std::uint8_t kRightKey = 0x11;
const platform::Bytes kNonce = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what);
  std::abort();
}

// The envelope of the typical message from `origin`, sealed under the right key.
PushEnvelope typicalEnvelope(std::string origin = std::string(kOrigin)) {
  PushMessage message = typicalMessage(kSentAt);
  message.origin = std::move(origin);
  return sealOrDie(message, kKeyID, keyFilledWith(kRightKey), kNonce);
}

// ---- Opening ----

void BM_OpenRawAesGcm(benchmark::State& state) {
  const PushEnvelope envelope = typicalEnvelope();
  const platform::SymmetricKey key = keyFilledWith(kRightKey);
  std::vector<std::uint8_t> out(envelope.ciphertext.size());
  if (!rawOpen(key.secretBytes(), envelope.nonce, envelope.ciphertext,
               platform::bytesOf(envelope.keyID), out.data()))
    die("raw open");
  for (auto _ : state) {
    const bool ok = rawOpen(key.secretBytes(), envelope.nonce, envelope.ciphertext,
                            platform::bytesOf(envelope.keyID), out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.counters["plaintext_bytes"] =
      static_cast<double>(envelope.ciphertext.size() - PushCrypto::tagLength);
}
BENCHMARK(BM_OpenRawAesGcm);

void BM_OpenPushCrypto(benchmark::State& state) {
  const PushEnvelope envelope = typicalEnvelope();
  const platform::SymmetricKey key = keyFilledWith(kRightKey);
  if (!PushCrypto::open(envelope, key, kNow)) die("PushCrypto::open");
  for (auto _ : state) {
    auto message = PushCrypto::open(envelope, key, kNow);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_OpenPushCrypto);

// A store of `count` candidates sharing the key identifier, listed with the one whose key
// opens the envelope last: every other candidate costs a full failed open first.
struct Candidates {
  std::shared_ptr<InMemoryPushKeyStore> store;
  boost::json::object userInfo;
};

Candidates candidatesWithRightOneLast(std::size_t count) {
  std::vector<std::string> origins;
  for (std::size_t i = 0; i < count; ++i)
    origins.push_back("https://chat-" + std::to_string(i) + ".example.com");
  auto devicesWithRightKeyAt = [&](std::string_view rightOrigin) {
    std::vector<PushDevice> devices;
    for (const std::string& origin : origins)
      devices.push_back(deviceFor(origin, std::string(kKeyID),
                                  origin == rightOrigin ? kRightKey : std::uint8_t{0x22}));
    return devices;
  };
  // The store lists in its own (hash) order: find which origin it lists last.
  const auto probe = InMemoryPushKeyStore(devicesWithRightKeyAt("")).devices(kKeyID);
  if (probe.size() != count) die("candidate store");
  const std::string last = probe.back().origin;

  Candidates candidates{InMemoryPushKeyStore::make(devicesWithRightKeyAt(last)),
                        PushPayload::wrapping(typicalEnvelope(last))};
  const auto listed = candidates.store->devices(kKeyID);
  if (listed.back().origin != last) die("the right candidate is not listed last");
  return candidates;
}

void BM_OpenDecryptorUserInfo(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Candidates candidates = candidatesWithRightOneLast(count);
  const PushDecryptor decryptor(*candidates.store);
  if (!decryptor.open(candidates.userInfo, kNow)) die("PushDecryptor::open");
  for (auto _ : state) {
    auto message = decryptor.open(candidates.userInfo, kNow);
    benchmark::DoNotOptimize(message);
  }
  state.counters["candidates"] = static_cast<double>(count);
}
BENCHMARK(BM_OpenDecryptorUserInfo)->Arg(1)->Arg(8);

void BM_ParsePayload(benchmark::State& state) {
  const std::string payload = boost::json::serialize(PushPayload::wrapping(typicalEnvelope()));
  if (!PushEnvelope::parsePayload(payload)) die("parsePayload");
  for (auto _ : state) {
    auto envelope = PushEnvelope::parsePayload(payload);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParsePayload);

void BM_CanonicalOrigin(benchmark::State& state) {
  const std::string origin = "HTTPS://Chat.Example.com:443/inbox";
  if (!canonicalOrigin(origin)) die("canonicalOrigin");
  for (auto _ : state) {
    auto canonical = canonicalOrigin(origin);
    benchmark::DoNotOptimize(canonical);
  }
}
BENCHMARK(BM_CanonicalOrigin);

// ---- Sealing ----

void BM_SealRawAesGcm(benchmark::State& state) {
  const std::string plaintext = typicalMessage(kSentAt).toJson();
  const platform::SymmetricKey key = keyFilledWith(kRightKey);
  std::vector<std::uint8_t> out(plaintext.size() + PushCrypto::tagLength);
  for (auto _ : state) {
    const bool ok = rawSeal(key.secretBytes(), kNonce, platform::bytesOf(plaintext),
                            platform::bytesOf(kKeyID), out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_SealRawAesGcm);

// What a sender does per notification, in the one call a server makes: checks, a fresh nonce
// from the system's random source, message JSON, seal, payload JSON text.
void BM_SealPayload(benchmark::State& state) {
  const PushMessage message = typicalMessage(kSentAt);
  const platform::SymmetricKey key = keyFilledWith(kRightKey);
  for (auto _ : state) {
    auto payload = PushPayload::seal(message, kKeyID, key);
    if (!payload) die("PushPayload::seal");
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_SealPayload);

}  // namespace
}  // namespace norvo::bench

BENCHMARK_MAIN();
