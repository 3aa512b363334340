// The keyring store's reads beside the keychain file store's, in one run, as the store grows:
// `device(origin)` names one item, `devices(keyID)` reads every item of the store's group (the
// key identifier is inside each item's secret). Each size is filled once, through the store
// itself, outside the timed loop. The keyring is a real GNOME Keyring daemon on a private bus:
// run this under secret-service-store/tests/keyring_session.py. Wall time: most of the work
// is the daemon's, in another process.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "bench_support.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/secret_service_key_store.hpp"

namespace norvo::bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what);
  std::abort();
}

std::string originOf(std::int64_t i) {
  return "https://host-" + std::to_string(i) + ".example.com";
}
std::string keyIDOf(std::int64_t i) { return "key-" + std::to_string(i); }

// A private temporary folder for the keychain files of this run, removed at exit.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "norvo-store-bench-XXXXXX").string();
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

enum class Kind { keychainFile, secretService };

// One store per kind and size, filled on first use and kept for the rest of the run. Each size
// has an access group of its own, so the keyring's stores of different sizes never mix.
const PushKeyStoring& storeWith(Kind kind, std::int64_t items) {
  static TempFolder folder;
  static std::map<std::pair<Kind, std::int64_t>, std::unique_ptr<PushKeyStoring>> stores;
  auto& store = stores[{kind, items}];
  if (store) return *store;
  const std::string group = "bench-" + std::to_string(items);
  if (kind == Kind::keychainFile)
    store = std::make_unique<KeychainPushKeyStore>(
        group, folder.path() / ("keychain-" + std::to_string(items) + ".db"));
  else
    store = std::make_unique<SecretServicePushKeyStore>(group);
  for (std::int64_t i = 0; i < items; ++i) {
    const auto fill = static_cast<std::uint8_t>(i % 251 + 1);
    if (!store->save(deviceFor(originOf(i), keyIDOf(i), fill))) die("saving a device");
  }
  return *store;
}

template <Kind kind>
void BM_DevicesByKeyID(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  const PushKeyStoring& store = storeWith(kind, items);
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

template <Kind kind>
void BM_DeviceByOrigin(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  const PushKeyStoring& store = storeWith(kind, items);
  const std::string origin = originOf(items / 2);
  if (!store.device(origin)) die("device(origin) of a stored device");
  for (auto _ : state) {
    auto device = store.device(origin);
    benchmark::DoNotOptimize(device);
  }
  state.counters["items"] = static_cast<double>(items);
}

BENCHMARK(BM_DeviceByOrigin<Kind::keychainFile>)
    ->Name("KeychainFile/device(origin)")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceByOrigin<Kind::secretService>)
    ->Name("SecretService/device(origin)")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DevicesByKeyID<Kind::keychainFile>)
    ->Name("KeychainFile/devices(keyID)")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DevicesByKeyID<Kind::secretService>)
    ->Name("SecretService/devices(keyID)")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvo::bench

BENCHMARK_MAIN();
