#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "norvo/platform/base64.hpp"
#include "norvo/push/vapid_authorizer.hpp"

namespace norvo {
namespace {

// The audience claim of a header's token.
std::string audienceOf(std::string_view header) {
  const auto first = header.find('.');
  const auto second = header.find('.', first + 1);
  const auto claims = platform::base64UrlDecode(header.substr(first + 1, second - first - 1));
  return std::string(boost::json::parse(platform::textOf(*claims)).at("aud").as_string());
}

// One authorizer shared by every sending thread: each thread gets tokens for its audiences,
// and what the threads leave behind is one kept token per audience.
TEST(VapidAuthorizerShared, ManyThreadsGetTokensForTheirAudiences) {
  auto vapid = *VapidAuthorizer::create(*VapidKey::generate(), "mailto:ops@example.org");
  const auto now = std::chrono::system_clock::now();
  const std::vector<std::string> origins = {"https://a.example", "https://b.example",
                                            "https://c.example:8443"};
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string& origin = origins[static_cast<std::size_t>(round + t) % origins.size()];
        const auto header = vapid.authorization(origin + "/push/" + std::to_string(t), now);
        seen[static_cast<std::size_t>(t)].push_back(header ? audienceOf(*header) + "=" + origin
                                                           : std::string("none"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& lines : seen) {
    for (const std::string& line : lines) {
      const auto equals = line.find('=');
      ASSERT_NE(equals, std::string::npos) << line;
      EXPECT_EQ(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  std::set<std::string> kept;
  for (const auto& origin : origins) kept.insert(*vapid.authorization(origin + "/x", now));
  EXPECT_EQ(kept.size(), origins.size());
}

}  // namespace
}  // namespace norvo
