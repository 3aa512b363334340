// Pushes that wait for a server keep their order, leave only when shown, and make room by
// dropping the oldest.

#include "norvo/desktop/waiting_pushes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo::desktop {
namespace {

platform::NotificationContent content(std::string title) {
  platform::NotificationContent result;
  result.title = std::move(title);
  return result;
}

// Flushes `waiting`, taking at most `taking` pushes; the titles of those taken.
std::vector<std::string> flush(WaitingPushes& waiting, std::size_t taking) {
  std::vector<std::string> taken;
  waiting.flush([&](platform::NotificationContent& c) {
    if (taken.size() == taking) return false;
    taken.push_back(c.title);
    return true;
  });
  return taken;
}

TEST(WaitingPushesTest, FlushKeepsArrivalOrderAndStopsAtTheFirstNotTaken) {
  WaitingPushes waiting;
  for (const char* title : {"a", "b", "c"}) EXPECT_FALSE(waiting.push(content(title)));
  EXPECT_EQ(flush(waiting, /*taking=*/2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(waiting.size(), 1u);
  EXPECT_EQ(flush(waiting, /*taking=*/0), std::vector<std::string>{});
  EXPECT_EQ(flush(waiting, /*taking=*/5), std::vector<std::string>{"c"});
  EXPECT_TRUE(waiting.empty());
}

TEST(WaitingPushesTest, AFullQueueDropsTheOldestAndCountsIt) {
  WaitingPushes waiting(/*maxCount=*/2);
  EXPECT_FALSE(waiting.push(content("a")));
  EXPECT_FALSE(waiting.push(content("b")));
  EXPECT_TRUE(waiting.push(content("c")));
  EXPECT_TRUE(waiting.push(content("d")));
  EXPECT_EQ(waiting.dropped(), 2u);
  EXPECT_EQ(flush(waiting, /*taking=*/5), (std::vector<std::string>{"c", "d"}));
}

TEST(WaitingPushesTest, ClearSaysHowManyWereWaiting) {
  WaitingPushes waiting;
  waiting.push(content("a"));
  waiting.push(content("b"));
  EXPECT_EQ(waiting.clear(), 2u);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(waiting.clear(), 0u);
  EXPECT_EQ(waiting.dropped(), 0u);  // given up, not dropped to make room
}

}  // namespace
}  // namespace norvo::desktop
