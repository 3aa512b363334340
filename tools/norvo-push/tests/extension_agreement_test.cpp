// A payload sealed by `seal` opens in the extension bundle and in `open` to the same content,
// and the two agree on every way a notification stays generic.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"

namespace norvo::cli::testing {
namespace {

constexpr std::int64_t kDay = 86400;

// Equal as JSON documents: numbers by value, since the tool writes 0 where the extension may
// write 0E0, one number written two ways.
bool sameJson(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.is_object() && b.is_object()) {
    const auto& left = a.get_object();
    const auto& right = b.get_object();
    return left.size() == right.size() &&
           std::all_of(left.begin(), left.end(), [&](const auto& member) {
             const auto found = right.find(member.key());
             return found != right.end() && sameJson(member.value(), found->value());
           });
  }
  if (a.is_array() && b.is_array()) {
    const auto& left = a.get_array();
    const auto& right = b.get_array();
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), right.end(), sameJson);
  }
  return a == b;
}

class CliExtensionAgreementTest : public CliTest {
 protected:
  void SetUp() override {
    if (extensionBinary().empty() || !std::filesystem::exists(extensionBinary()))
      GTEST_SKIP() << "the extension bundle is not built";
  }
};

TEST_F(CliExtensionAgreementTest, ExtensionAndOpenDeliverTheSameContent) {
  // Saved under the default access group, which is the one the bundle's Info.plist names.
  const std::string keyFile = registerDevice("mac-1", kOrigin, "k1", std::string(32, 'k'));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();

  PushMessage fresh = sampleMessage();
  fresh.at = now;
  PushMessage stale = fresh;
  stale.at = now - 8 * kDay;
  PushMessage otherOrigin = fresh;
  otherOrigin.origin = "https://other.example.com";
  const std::vector<std::pair<std::string, std::string>> payloads{
      {"opened", seal(fresh, "k1", keyFile)},
      {"stale", seal(stale, "k1", keyFile)},
      {"originMismatch", seal(otherOrigin, "k1", keyFile)},
      {"notSealed", R"({"aps":{"alert":{"title":"Clear","body":"text"},"mutable-content":1},"n":1})"
                    "\n"}};

  std::string lines;
  for (const auto& [outcome, payload] : payloads) lines += payload;
  const RunResult delivered = cli.extension(lines);
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  const std::vector<std::string> contents = delivered.lines();
  ASSERT_EQ(contents.size(), payloads.size()) << delivered.out;

  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& [outcome, payload] = payloads[i];
    const RunResult opened = cli({"open"}, payload);
    EXPECT_EQ(opened.status, outcome == "opened" ? 0 : 1) << outcome << ": " << opened.err;
    const boost::json::value result = opened.json();
    ASSERT_TRUE(result.is_object()) << outcome;
    EXPECT_TRUE(sameJson(result.at("content"), boost::json::parse(contents[i])))
        << outcome << "\n"
        << result.at("content") << "\n"
        << contents[i];
    if (outcome == "opened") {
      EXPECT_TRUE(result.at("error").is_null());
      EXPECT_NE(delivered.err.find("opened"), std::string::npos) << delivered.err;
    } else {
      EXPECT_EQ(text(result.at("error")), outcome);
      EXPECT_NE(delivered.err.find("left generic: " + outcome), std::string::npos) << delivered.err;
    }
  }
}

}  // namespace
}  // namespace norvo::cli::testing
