// The server's reports are only queued where the bus library reports them, in the order they
// came, each as what it was.

#include "norvo/desktop/server_event_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvo::desktop {
namespace {

using Kind = ServerEvent::Kind;

struct ReportCase {
  std::string_view name;
  std::function<void(const ServerEvents&)> report;
  ServerEvent queued;
};

const ReportCase kReportCases[] = {
    {"ActionInvoked",
     [](const ServerEvents& e) { e.actionInvoked(7, "norvo.archive"); },
     {Kind::action, 7, "norvo.archive"}},
    {"NotificationReplied",
     [](const ServerEvents& e) { e.notificationReplied(8, "On it"); },
     {Kind::reply, 8, "On it"}},
    {"NotificationClosed",
     [](const ServerEvents& e) { e.notificationClosed(9); },
     {Kind::closed, 9, ""}},
    {"ServerFound",
     [](const ServerEvents& e) { e.ownerChanged(true); },
     {Kind::serverFound, 0, ""}},
    {"ServerGone", [](const ServerEvents& e) { e.ownerChanged(false); }, {Kind::serverGone, 0, ""}},
    {"MalformedSignal",
     [](const ServerEvents& e) { e.malformedSignal(); },
     {Kind::malformed, 0, ""}},
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, IsQueuedAsWhatItWas) {
  ServerEventQueue queue;
  const ServerEvents handlers = queue.handlers();
  GetParam().report(handlers);
  EXPECT_EQ(queue.pop(), GetParam().queued);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

std::vector<std::uint32_t> poppedIds(ServerEventQueue& queue) {
  std::vector<std::uint32_t> ids;
  while (auto event = queue.pop()) ids.push_back(event->id);
  return ids;
}

TEST(ServerEventQueueTest, KeepsTheOrderReportsCameIn) {
  ServerEventQueue queue;
  const ServerEvents handlers = queue.handlers();
  handlers.actionInvoked(3, "default");
  handlers.notificationClosed(1);
  handlers.notificationReplied(2, "words");
  EXPECT_EQ(poppedIds(queue), (std::vector<std::uint32_t>{3, 1, 2}));
  EXPECT_TRUE(queue.empty());
}

TEST(ServerEventQueueTest, TruncateKeepsTheOldest) {
  ServerEventQueue queue;
  const ServerEvents handlers = queue.handlers();
  for (std::uint32_t id = 1; id <= 3; ++id) handlers.notificationClosed(id);
  queue.truncate(5);
  EXPECT_EQ(queue.size(), 3u);
  queue.truncate(1);
  EXPECT_EQ(poppedIds(queue), std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace norvo::desktop
