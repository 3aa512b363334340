#include "norvo/platform/extension.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvo::platform {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// ---- Content built from a payload ---------------------------------------------------------

struct PayloadCase {
  std::string_view name;
  std::string_view payload;
  NotificationContent (*expected)();  // without user info: that is always the whole payload
};

// Shown in test output by its name.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

const PayloadCase kPayloadCases[] = {
    {"AlertText", R"({"aps":{"alert":"Hello"}})",
     [] {
       NotificationContent c;
       c.body = "Hello";
       return c;
     }},
    {"AlertObject",
     R"({"aps":{"alert":{"title":"T","subtitle":"S","body":"B","launch-image":"L"}}})",
     [] {
       NotificationContent c;
       c.title = "T";
       c.subtitle = "S";
       c.body = "B";
       c.launchImageName = "L";
       return c;
     }},
    {"AlertObjectWrongKinds", R"({"aps":{"alert":{"title":1,"body":["B"]}}})",
     [] { return NotificationContent{}; }},
    {"IdentifiersAndBadge",
     R"({"aps":{"category":"norvo.message","thread-id":"t1","target-content-id":"x","badge":3}})",
     [] {
       NotificationContent c;
       c.categoryIdentifier = "norvo.message";
       c.threadIdentifier = "t1";
       c.targetContentIdentifier = "x";
       c.badge = 3;
       return c;
     }},
    {"BadgeNotAnInteger", R"({"aps":{"badge":"3"}})", [] { return NotificationContent{}; }},
    {"BadgeZeroKept", R"({"aps":{"badge":0}})",
     [] {
       NotificationContent c;
       c.badge = 0;
       return c;
     }},
    {"SoundText", R"({"aps":{"sound":"default"}})",
     [] {
       NotificationContent c;
       c.sound = "default";
       return c;
     }},
    {"SoundObject", R"({"aps":{"sound":{"critical":1,"name":"chime.aiff","volume":0.5}}})",
     [] {
       NotificationContent c;
       c.sound = "chime.aiff";
       return c;
     }},
    {"InterruptionLevelTimeSensitive", R"({"aps":{"interruption-level":"time-sensitive"}})",
     [] {
       NotificationContent c;
       c.interruptionLevel = InterruptionLevel::timeSensitive;
       return c;
     }},
    {"InterruptionLevelPassive", R"({"aps":{"interruption-level":"passive"}})",
     [] {
       NotificationContent c;
       c.interruptionLevel = InterruptionLevel::passive;
       return c;
     }},
    {"InterruptionLevelUnknownKeepsDefault", R"({"aps":{"interruption-level":"loud"}})",
     [] { return NotificationContent{}; }},
    {"RelevanceScoreReal", R"({"aps":{"relevance-score":0.75}})",
     [] {
       NotificationContent c;
       c.relevanceScore = 0.75;
       return c;
     }},
    {"RelevanceScoreInteger", R"({"aps":{"relevance-score":1}})",
     [] {
       NotificationContent c;
       c.relevanceScore = 1.0;
       return c;
     }},
    {"NoAps", R"({"jam":{"v":1}})", [] { return NotificationContent{}; }},
    {"ApsNotAnObject", R"({"aps":"x"})", [] { return NotificationContent{}; }},
};

class PayloadContent : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadContent, IsBuiltAsTheSystemBuildsIt) {
  const PayloadCase& c = GetParam();
  const boost::json::object payload = boost::json::parse(c.payload).as_object();
  NotificationContent expected = c.expected();
  expected.userInfo = payload;
  EXPECT_EQ(contentFromPayload(payload), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PayloadContent, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct MutableCase {
  std::string_view name;
  std::string_view payload;
  bool mutableContent;
};

// Shown in test output by its name.
void PrintTo(const MutableCase& c, std::ostream* os) { *os << c.name; }

constexpr MutableCase kMutableCases[] = {
    {"One", R"({"aps":{"mutable-content":1}})", true},
    {"OnePointZero", R"({"aps":{"mutable-content":1.0}})", true},
    {"Zero", R"({"aps":{"mutable-content":0}})", false},
    {"Two", R"({"aps":{"mutable-content":2}})", false},
    {"Missing", R"({"aps":{"alert":"x"}})", false},
    {"Text", R"({"aps":{"mutable-content":"1"}})", false},
    {"True", R"({"aps":{"mutable-content":true}})", false},
    {"AtTopLevelOnly", R"({"mutable-content":1,"aps":{}})", false},
    {"NoAps", R"({})", false},
};

class MutableContent : public ::testing::TestWithParam<MutableCase> {};

TEST_P(MutableContent, OnlyOneAsksForTheService) {
  const MutableCase& c = GetParam();
  EXPECT_EQ(isMutableContent(boost::json::parse(c.payload).as_object()), c.mutableContent);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutableContent, ::testing::ValuesIn(kMutableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- The runtime with scripted services ---------------------------------------------------

// What every service made by one factory saw.
struct Record {
  std::mutex mutex;
  int made = 0;
  std::vector<int> requestsPerService;  // by service number
  std::set<std::string> identifiers;
  int finishedWork = 0;  // calls that went on working after delivery and have ended
  std::condition_variable changed;
};

// A service that behaves as the payload's "behaviour" key says.
class ScriptedService : public NotificationServiceExtension {
 public:
  ScriptedService(std::shared_ptr<Record> record, int number)
      : record_(std::move(record)), number_(number) {}

  void didReceive(const NotificationRequest& request, ContentHandler handler) override {
    {
      std::lock_guard guard(record_->mutex);
      ++record_->requestsPerService[static_cast<std::size_t>(number_)];
      record_->identifiers.insert(request.identifier);
    }
    const std::string behaviour(request.content.userInfo.at("behaviour").as_string());
    {
      std::lock_guard guard(mutex_);
      handler_ = handler;
      content_ = request.content;
    }
    if (behaviour == "deliver") {
      handler(titled("served"));
    } else if (behaviour == "deliverTwice") {
      handler(titled("first"));
      handler(titled("second"));
    } else if (behaviour == "deliverOnExpiry") {
      waitForExpiry();
    } else if (behaviour == "deliverLateAfterExpiry") {
      waitForExpiry();
      handler(titled("late"));
    } else if (behaviour == "deliverThenKeepWorking") {
      handler(titled("served"));
      {
        std::unique_lock guard(mutex_);
        released_.wait(guard, [this] { return release_; });
      }
      std::lock_guard guard(record_->mutex);
      ++record_->finishedWork;
      record_->changed.notify_all();
    } else if (behaviour == "throw") {
      throw std::runtime_error("service failed");
    }
    // "never": returns without delivering.
  }

  void serviceExtensionTimeWillExpire() override {
    std::unique_lock guard(mutex_);
    const std::string behaviour(content_.userInfo.at("behaviour").as_string());
    ContentHandler handler = handler_;
    const NotificationContent expired = titled("expired");
    guard.unlock();
    if (behaviour == "deliverOnExpiry" || behaviour == "deliverLateAfterExpiry") handler(expired);
    guard.lock();
    expired_ = true;
    released_.notify_all();
  }

  void release() {
    std::lock_guard guard(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  NotificationContent titled(std::string title) const {
    NotificationContent content = content_;
    content.title = std::move(title);
    return content;
  }

  void waitForExpiry() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return expired_; });
  }

  std::shared_ptr<Record> record_;
  int number_;
  std::mutex mutex_;
  std::condition_variable released_;
  ContentHandler handler_;
  NotificationContent content_;
  bool expired_ = false;
  bool release_ = false;
};

std::string payload(std::string_view behaviour, std::string_view title = "original",
                    int mutableContent = 1) {
  return boost::json::serialize(boost::json::object{
      {"aps", boost::json::object{{"alert", boost::json::object{{"title", title}}},
                                  {"mutable-content", mutableContent}}},
      {"behaviour", behaviour}});
}

struct RunResult {
  std::vector<boost::json::value> outputs;
  ExtensionRunSummary summary;
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// Runs the lines through the runtime; every output line must be JSON.
RunResult runLines(const std::vector<std::string>& lines, Seconds timeBudget = 30s,
                   Seconds expiryGrace = 10s, Seconds drainLimit = 30s,
                   const std::function<void(ScriptedService&)>& onMade = nullptr) {
  RunResult run;
  std::string inputText;
  for (const std::string& line : lines) inputText += line + "\n";
  std::istringstream input(inputText);
  std::ostringstream output;
  ExtensionOptions options;
  options.timeBudget = timeBudget;
  options.expiryGrace = expiryGrace;
  auto record = run.record;
  const NotificationServiceFactory factory = [record, onMade] {
    std::lock_guard guard(record->mutex);
    record->requestsPerService.push_back(0);
    auto service = std::make_unique<ScriptedService>(record, record->made++);
    if (onMade) onMade(*service);
    return service;
  };
  run.summary = runExtension(input, output, options, factory, drainLimit);

  std::istringstream written(output.str());
  for (std::string line; std::getline(written, line);) {
    boost::system::error_code ec;
    run.outputs.push_back(boost::json::parse(line, ec));
    EXPECT_FALSE(ec) << line;
  }
  return run;
}

std::string titleOf(const boost::json::value& output) {
  return std::string(output.at("title").as_string());
}

bool isErrorLine(const boost::json::value& output) {
  return output.is_object() && output.as_object().size() == 1 &&
         output.as_object().contains("error") && output.at("error").is_string();
}

TEST(ExtensionRuntime, DeliversContentUntouchedWithoutMutableContent) {
  const std::vector<std::string> lines = {payload("deliver", "clear", /*mutableContent=*/0),
                                          R"({"aps":{"alert":"plain"},"behaviour":"deliver"})"};
  const RunResult run = runLines(lines);

  ASSERT_EQ(run.outputs.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto content = NotificationContent::fromJson(run.outputs[i]);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, contentFromPayload(boost::json::parse(lines[i]).as_object()));
  }
  EXPECT_EQ(run.record->made, 0);  // no service was made
}

struct BehaviourCase {
  std::string_view name;
  std::string_view behaviour;
  Seconds timeBudget;
  Seconds expiryGrace;
  std::string_view shownTitle;
  bool expired;
};

// Shown in test output by its name.
void PrintTo(const BehaviourCase& c, std::ostream* os) { *os << c.name; }

const BehaviourCase kBehaviourCases[] = {
    {"DeliveredContentIsShown", "deliver", 30s, 10s, "served", false},
    {"SecondHandlerCallIgnored", "deliverTwice", 30s, 10s, "first", false},
    {"DeadlineGivesExpiryContent", "deliverOnExpiry", 0.05s, 10s, "expired", true},
    {"LateDeliveryAfterExpiryDropped", "deliverLateAfterExpiry", 0.05s, 10s, "expired", true},
    {"NeverDeliveredShowsOriginal", "never", 0.05s, 0.05s, "original", true},
    {"ThrowingServiceShowsOriginal", "throw", 30s, 10s, "original", false},
};

class ExtensionBehaviour : public ::testing::TestWithParam<BehaviourCase> {};

TEST_P(ExtensionBehaviour, WritesWhatTheServiceDeliveredFirst) {
  const BehaviourCase& c = GetParam();
  const RunResult run = runLines({payload(c.behaviour)}, c.timeBudget, c.expiryGrace);

  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(titleOf(run.outputs[0]), c.shownTitle);
  EXPECT_EQ(run.summary.expirations, c.expired ? 1u : 0u);
  EXPECT_EQ(run.summary.stillRunning, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionBehaviour, ::testing::ValuesIn(kBehaviourCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ExtensionRuntime, FactoryWithoutServiceShowsOriginal) {
  std::istringstream input(payload("deliver") + "\n");
  std::ostringstream output;
  const auto summary = runExtension(
      input, output, ExtensionOptions{},
      [] { return std::unique_ptr<NotificationServiceExtension>(); }, 30s);
  const boost::json::value written = boost::json::parse(output.str());
  EXPECT_EQ(titleOf(written), "original");
  EXPECT_EQ(summary.undelivered, 1u);
}

std::string megabyteLine() { return std::string(1 << 20, 'x'); }

std::string megabyteObject() {
  return boost::json::serialize(boost::json::object{{"pad", std::string(1 << 20, 'p')}});
}

struct BadLineCase {
  std::string_view name;
  std::string (*line)();
};

// Shown in test output by its name.
void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

const BadLineCase kBadLineCases[] = {
    {"NotJson", [] { return std::string("this is not json"); }},
    {"TruncatedJson", [] { return std::string(R"({"aps":{"alert":)"); }},
    {"Array", [] { return std::string(R"([{"aps":{}}])"); }},
    {"Text", [] { return std::string(R"("aps")"); }},
    {"Number", [] { return std::string("1"); }},
    {"Empty", [] { return std::string(); }},
    {"OnlySpaces", [] { return std::string("   \t "); }},
    {"InvalidUtf8", [] { return std::string("{\"aps\":{\"alert\":\"\xff\"}}"); }},
    {"NulByte", [] { return std::string("{\"aps\":{}}\0x", 12); }},
    // Found by fuzzing: read as infinity, which has no JSON form to answer with.
    {"NumberBeyondDouble", [] { return std::string(R"({"aps":{"relevance-score":2e308}})"); }},
    {"NumberBeyondDoubleInAppKey", [] { return std::string(R"({"aps":{},"x":[{"y":-1e999}]})"); }},
    {"MebibyteOfText", megabyteLine},
    {"MebibyteObject", megabyteObject},
};

class ExtensionBadLine : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(ExtensionBadLine, IsAnsweredWithAnErrorAndLaterLinesGoOn) {
  const RunResult run =
      runLines({payload("deliver", "before"), GetParam().line(), payload("deliver", "after")});

  ASSERT_EQ(run.outputs.size(), 3u);
  EXPECT_EQ(titleOf(run.outputs[0]), "served");
  EXPECT_TRUE(isErrorLine(run.outputs[1])) << boost::json::serialize(run.outputs[1]);
  EXPECT_EQ(titleOf(run.outputs[2]), "served");
  EXPECT_EQ(run.summary.errorLines, 1u);
  EXPECT_EQ(run.record->made, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionBadLine, ::testing::ValuesIn(kBadLineCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ExtensionRuntime, AnswersInInputOrderWithAFreshServicePerRequest) {
  const std::vector<std::string> lines = {
      payload("deliverOnExpiry", "1"), payload("deliver", "2"),    "[]",
      payload("throw", "4"),           payload("deliver", "5", 0), payload("deliverTwice", "6"),
  };
  const RunResult run = runLines(lines, /*timeBudget=*/0.05s, /*expiryGrace=*/10s);

  ASSERT_EQ(run.outputs.size(), lines.size());
  EXPECT_EQ(titleOf(run.outputs[0]), "expired");
  EXPECT_EQ(titleOf(run.outputs[1]), "served");
  EXPECT_TRUE(isErrorLine(run.outputs[2]));
  EXPECT_EQ(titleOf(run.outputs[3]), "4");
  EXPECT_EQ(titleOf(run.outputs[4]), "5");
  EXPECT_EQ(titleOf(run.outputs[5]), "first");

  // Four requests asked for a service: four services, one request each, distinct identifiers.
  std::lock_guard guard(run.record->mutex);
  EXPECT_EQ(run.record->made, 4);
  EXPECT_EQ(run.record->requestsPerService, std::vector<int>(4, 1));
  EXPECT_EQ(run.record->identifiers.size(), 4u);
}

TEST(ExtensionRuntime, EndOfInputWaitsForCallsStillRunning) {
  // The service delivers at once and keeps working until another thread releases it.
  std::jthread releaser;
  const RunResult run = runLines({payload("deliverThenKeepWorking")}, 30s, 10s, /*drainLimit=*/30s,
                                 [&](ScriptedService& service) {
                                   releaser = std::jthread([&service] { service.release(); });
                                 });

  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(titleOf(run.outputs[0]), "served");
  EXPECT_EQ(run.summary.stillRunning, 0u);
  std::lock_guard guard(run.record->mutex);
  EXPECT_EQ(run.record->finishedWork, 1);
}

TEST(ExtensionRuntime, CallsStillRunningAfterTheDrainLimitAreReported) {
  ScriptedService* made = nullptr;
  const RunResult run = runLines({payload("deliverThenKeepWorking")}, 30s, 10s, /*drainLimit=*/0s,
                                 [&](ScriptedService& service) { made = &service; });

  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(titleOf(run.outputs[0]), "served");
  EXPECT_EQ(run.summary.stillRunning, 1u);

  // Let the abandoned call end before the test does.
  ASSERT_NE(made, nullptr);
  made->release();
  std::unique_lock guard(run.record->mutex);
  run.record->changed.wait(guard, [&] { return run.record->finishedWork == 1; });
}

// ---- Arguments ----------------------------------------------------------------------------

struct ArgumentsCase {
  std::string_view name;
  std::vector<std::string> arguments;
  std::optional<double> timeBudget;  // none: a usage error
};

// Shown in test output by its name.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

const ArgumentsCase kArgumentsCases[] = {
    {"NoneGivesDefault", {}, 30.0},
    {"Seconds", {"--time-budget", "5"}, 5.0},
    {"Fraction", {"--time-budget", "0.05"}, 0.05},
    {"EqualsForm", {"--time-budget=2.5"}, 2.5},
    {"Exponent", {"--time-budget", "1e-1"}, 0.1},
    {"MissingValue", {"--time-budget"}, std::nullopt},
    {"EmptyValue", {"--time-budget="}, std::nullopt},
    {"NotANumber", {"--time-budget", "soon"}, std::nullopt},
    {"TrailingUnit", {"--time-budget", "5s"}, std::nullopt},
    {"Zero", {"--time-budget", "0"}, std::nullopt},
    {"Negative", {"--time-budget", "-1"}, std::nullopt},
    {"Infinite", {"--time-budget", "inf"}, std::nullopt},
    {"NotANumberLiteral", {"--time-budget", "nan"}, std::nullopt},
    {"BeyondADay", {"--time-budget", "1e12"}, std::nullopt},
    {"UnknownOption", {"--verbose"}, std::nullopt},
    {"Positional", {"payloads.txt"}, std::nullopt},
};

class ExtensionArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ExtensionArguments, AreReadOrRefused) {
  const ArgumentsCase& c = GetParam();
  std::vector<std::string> storage = {"NorvoMacNotificationService"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto options = parseExtensionArguments(static_cast<int>(storage.size()), argv.data());
  ASSERT_EQ(options.has_value(), c.timeBudget.has_value());
  if (options) {
    EXPECT_DOUBLE_EQ(options->timeBudget.count(), *c.timeBudget);
  } else {
    EXPECT_FALSE(options.error().empty());
    EXPECT_EQ(options.error().find('\n'), std::string::npos);  // one line
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionArguments, ::testing::ValuesIn(kArgumentsCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace norvo::platform
