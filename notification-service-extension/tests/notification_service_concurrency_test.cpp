/*
 * These tests race the notification service's two entry points, didReceive and
 * serviceExtensionTimeWillExpire, on separate threads and check that the content handler runs
 * exactly once. One test parks the opening inside a blocking store, so the deadline is certain to
 * fall in the middle. Another lets both calls loose together over many rounds, accepting either
 * winner. Handlers append to a locked list, which is read for the final result once the threads
 * have been joined. The last test asks for the logger from several threads and expects a single
 * address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "NotificationService.hpp"
#include "norvo/platform/payload_content.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "service_test_support.hpp"

namespace norvo {
namespace {

using namespace norvo::servicetest;
using platform::NotificationContent;

constexpr std::int64_t kNow = 1'700'000'100;

// A store whose key look-up waits until the test releases it, so the test can act while the
// service is in the middle of opening.
class BlockingStore : public PushKeyStoring {
 public:
  explicit BlockingStore(std::vector<PushDevice> devices) : inner_(devices) {}

  std::optional<PushDevice> device(std::string_view origin) const override {
    return inner_.device(origin);
  }
  // Waiting on changed_ gives up mutex_, which lets waitUntilEntered() and release() take it while
  // the look-up is parked. Once released_ is set it stays set, so later look-ups pass straight
  // through.
  std::vector<PushDevice> devices(std::string_view keyID) const override {
    std::unique_lock guard(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return released_; });
    return inner_.devices(keyID);
  }
  std::expected<void, PushKeyStoreError> save(const PushDevice& device) override {
    return inner_.save(device);
  }
  void remove(std::string_view origin) override { inner_.remove(origin); }

  // Tests the flag rather than the notification alone, so it returns at once if the look-up got
  // there first. It blocks until some thread calls devices().
  void waitUntilEntered() const {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return entered_; });
  }
  // Must come before joining the thread that is parked in devices(), or that join would never end.
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  InMemoryPushKeyStore inner_;
  mutable std::mutex mutex_;
  // These are mutable because devices() is const in the interface yet has to lock, signal and
  // record its arrival.
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  bool released_ = false;
};

// Ignores the store choice and access group: each store made forwards to the one `store` the test
// holds.
NotificationService::Environment environmentWith(const fs::path& infoPlistPath,
                                                 std::shared_ptr<PushKeyStoring> store) {
  return NotificationService::Environment{
      .bundle = platform::Bundle::withInfoPlist(infoPlistPath),
      .makeStore = [store](KeyStoreChoice, std::optional<std::string>)
          -> std::unique_ptr<PushKeyStoring> { return std::make_unique<SharedStore>(store); },
      .now = [] { return at(kNow); },
  };
}

NotificationContent sealedContent() {
  return platform::contentFromPayload(payloadWith(seal(messageAt(kNow), keyFilledWith(0x11))));
}

// Counts handler calls; shared with the service's threads.
struct Deliveries {
  // The handler keeps a pointer to this object, so it must outlive any thread that may still
  // deliver.
  std::mutex mutex;
  std::vector<NotificationContent> contents;

  platform::NotificationServiceExtension::ContentHandler handler() {
    return [this](NotificationContent content) {
      std::lock_guard guard(mutex);
      contents.push_back(std::move(content));
    };
  }
  std::vector<NotificationContent> snapshot() {
    std::lock_guard guard(mutex);
    return contents;
  }
};

TEST(ServiceConcurrency, DeadlineWhileOpeningDeliversThePlaceholderAtOnce) {
  TempDirectory dir;
  const auto store = std::make_shared<BlockingStore>(std::vector<PushDevice>{deviceWith(0x11)});
  NotificationService service(environmentWith(dir.path() / "Info.plist", store));
  const NotificationContent given = sealedContent();
  Deliveries deliveries;
  StderrCapture capture(dir.path() / "stderr.txt");

  std::jthread receiving([&] { service.didReceive({"request-1", given}, deliveries.handler()); });
  store->waitUntilEntered();

  // The opening is stuck in the store; the deadline hands back the placeholder right away.
  service.serviceExtensionTimeWillExpire();
  auto shown = deliveries.snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Norvo");
  EXPECT_EQ(shown[0].body, "New activity");
  EXPECT_EQ(shown[0].userInfo, given.userInfo);

  // The opening then finishes: its content is dropped, its line is still logged.
  store->release();
  // Joining first means a second, late delivery would already be in the list when it is read
  // again.
  receiving.join();
  shown = deliveries.snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Norvo");
  EXPECT_EQ(capture.logTexts(), std::vector<std::string>{"opened"});
}

TEST(ServiceConcurrency, ExactlyOneDeliveryInEveryInterleaving) {
  constexpr int kRounds = 300;
  TempDirectory dir;
  const auto store =
      std::make_shared<InMemoryPushKeyStore>(std::vector<PushDevice>{deviceWith(0x11)});
  const NotificationContent given = sealedContent();
  StderrCapture capture(dir.path() / "stderr.txt");

  for (int round = 0; round < kRounds; ++round) {
    NotificationService service(environmentWith(dir.path() / "Info.plist", store));
    Deliveries deliveries;
    std::barrier start(2);
    {
      std::jthread receiving([&] {
        start.arrive_and_wait();
        service.didReceive({"request", given}, deliveries.handler());
      });
      std::jthread expiring([&] {
        start.arrive_and_wait();
        // Spread the deadline over the whole of the entry's work across rounds.
        for (int i = 0; i < round % 50; ++i) std::this_thread::yield();
        // Before didReceive starts, this finds the service idle and the opened message is
        // delivered; after delivery it has nothing left to do. Each order should leave one
        // delivery.
        service.serviceExtensionTimeWillExpire();
      });
    }
    const auto shown = deliveries.snapshot();
    ASSERT_EQ(shown.size(), 1u) << "round " << round;
    ASSERT_TRUE(shown[0].title == "Dana in #launch" || shown[0].title == "Norvo") << shown[0].title;
  }
  // Every round logged its opening, whichever delivery won.
  EXPECT_EQ(capture.logTexts(), std::vector<std::string>(kRounds, "opened"));
}

TEST(ServiceConcurrency, LoggerIsMadeOnceAcrossThreads) {
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own slot without a lock; the slots are read
  // after the inner block has joined the threads.
  std::vector<const platform::Logger*> seen(kThreads);
  {
    std::barrier start(kThreads);
    // Declared after the barrier, so the threads are joined before the barrier is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[static_cast<std::size_t>(t)] = &NotificationService::logger();
      });
  }
  for (const platform::Logger* logger : seen) EXPECT_EQ(logger, seen.front());
  EXPECT_EQ(seen.front()->subsystem(), "com.norvolabs.norvo.MacNotificationService");
  EXPECT_EQ(seen.front()->category(), "push");
}

}  // namespace
}  // namespace norvo
