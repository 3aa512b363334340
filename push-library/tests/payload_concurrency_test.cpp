// Sealing from several threads at once: each thread draws nonces from its own block, and no
// two payloads, of one thread or of different threads, ever share a nonce.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "norvo/push/crypto.hpp"
#include "norvo/push/payload.hpp"
#include "test_support.hpp"

namespace norvo {
namespace {

TEST(PushPayloadConcurrency, ThreadsSealingAtOnceNeverShareANonce) {
  constexpr int kThreads = 4;
  constexpr int kSealsPerThread = 700;  // more than one block of nonces per thread
  PushMessage message = testing::sampleMessage();
  message.at.reset();
  const platform::SymmetricKey key = testing::keyFilledWith(0x11);

  std::vector<std::vector<platform::Bytes>> nonces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSealsPerThread; ++i) {
        const auto payload = PushPayload::seal(message, "k1", key);
        if (!payload) return;
        const auto envelope = PushEnvelope::parsePayload(*payload);
        if (!envelope) return;
        nonces[t].push_back(envelope->nonce);
      }
    });
  for (std::thread& thread : threads) thread.join();

  std::set<platform::Bytes> distinct;
  for (const auto& ofThread : nonces) {
    EXPECT_EQ(ofThread.size(), static_cast<std::size_t>(kSealsPerThread));
    distinct.insert(ofThread.begin(), ofThread.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kSealsPerThread));
}

}  // namespace
}  // namespace norvo
