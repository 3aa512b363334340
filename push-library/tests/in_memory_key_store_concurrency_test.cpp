#include <gtest/gtest.h>

#include <thread>

#include "norvo/push/in_memory_key_store.hpp"

namespace norvo {
namespace {

// Writers and readers on one shared store at once; run under the thread sanitizer.
TEST(InMemoryStoreConcurrency, SaveRemoveAndReadsFromManyThreads) {
  const auto store = InMemoryPushKeyStore::make({});
  constexpr int kThreads = 4, kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string origin = "https://h" + std::to_string(i % 16);
        const std::string keyID = "k" + std::to_string(t);
        PushDevice d{std::to_string(i), keyID, platform::SecretBytes(32, 7), origin, "t"};
        ASSERT_TRUE(store->save(d).has_value());
        for (const PushDevice& found : store->devices(keyID)) EXPECT_EQ(found.keyID, keyID);
        if (auto found = store->device(origin)) {
          EXPECT_EQ(found->origin, origin);
        }
        if (i % 3 == 0) store->remove(origin);
        EXPECT_LE(store->count(), 16);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(store->count(), 16);
  std::size_t listed = 0;
  for (int t = 0; t < kThreads; ++t) listed += store->devices("k" + std::to_string(t)).size();
  EXPECT_EQ(listed, static_cast<std::size_t>(store->count()));
}

}  // namespace
}  // namespace norvo
