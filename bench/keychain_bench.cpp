// The keychain store's reads as the keychain grows: `devices(keyID)` reads every item of the
// service (it has to look inside each item's data for the key identifier), `device(origin)`
// names one item. Each size is populated once, through the store itself, outside the timed
// loop, in a keychain file in a fresh temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "bench_support.hpp"
#include "norvo/push/keychain_key_store.hpp"

namespace norvo::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccessGroup = "N0RV0TEAM1.com.norvolabs.norvo.shared";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what);
  std::abort();
}

std::string originOf(std::int64_t i) {
  return "https://host-" + std::to_string(i) + ".example.com";
}
std::string keyIDOf(std::int64_t i) { return "key-" + std::to_string(i); }

// A private temporary folder for this run, removed at exit.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "norvo-keychain-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// One keychain file per size, filled on first use and kept for the rest of the run.
const KeychainPushKeyStore& storeWith(std::int64_t items) {
  static TempFolder folder;
  static std::map<std::int64_t, KeychainPushKeyStore> stores;
  if (auto found = stores.find(items); found != stores.end()) return found->second;

  const fs::path file = folder.path() / ("keychain-" + std::to_string(items) + ".db");
  KeychainPushKeyStore store(std::string(kAccessGroup), file);
  for (std::int64_t i = 0; i < items; ++i) {
    const auto fill = static_cast<std::uint8_t>(i % 251 + 1);
    if (!store.save(deviceFor(originOf(i), keyIDOf(i), fill))) die("saving a device");
  }
  return stores.emplace(items, std::move(store)).first->second;
}

void BM_KeychainDevicesByKeyID(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  const KeychainPushKeyStore& store = storeWith(items);
  const std::string keyID = keyIDOf(items / 2);
  if (store.devices(keyID).size() != 1) die("devices(keyID) of a stored device");
  for (auto _ : state) {
    auto devices = store.devices(keyID);
    benchmark::DoNotOptimize(devices);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_KeychainDevicesByKeyID)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_KeychainDeviceByOrigin(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  const KeychainPushKeyStore& store = storeWith(items);
  const std::string origin = originOf(items / 2);
  if (!store.device(origin)) die("device(origin) of a stored device");
  for (auto _ : state) {
    auto device = store.device(origin);
    benchmark::DoNotOptimize(device);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_KeychainDeviceByOrigin)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvo::bench

BENCHMARK_MAIN();
