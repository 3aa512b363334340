#include "norvo/platform/extension.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norvo/platform/payload_content.hpp"

namespace norvo::platform {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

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
      workUntilReleased();
    } else if (behaviour == "hang") {  // neither delivers nor returns, until released
      workUntilReleased();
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

  void workUntilReleased() {
    {
      std::unique_lock guard(mutex_);
      released_.wait(guard, [this] { return release_; });
    }
    std::lock_guard guard(record_->mutex);
    ++record_->finishedWork;
    record_->changed.notify_all();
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

ExtensionOptions optionsWith(Seconds timeBudget, Seconds expiryGrace) {
  ExtensionOptions options;
  options.timeBudget = timeBudget;
  options.expiryGrace = expiryGrace;
  return options;
}

// Makes scripted services that report to `record`; `onMade` sees each one first (with the
// record's lock held).
NotificationServiceFactory scriptedFactory(std::shared_ptr<Record> record,
                                           std::function<void(ScriptedService&)> onMade = nullptr) {
  return [record = std::move(record), onMade = std::move(onMade)] {
    std::lock_guard guard(record->mutex);
    record->requestsPerService.push_back(0);
    auto service = std::make_unique<ScriptedService>(record, record->made++);
    if (onMade) onMade(*service);
    return service;
  };
}

std::vector<boost::json::value> jsonLines(const std::string& text);

// Runs the lines through the runtime; every output line must be JSON.
RunResult runLines(const std::vector<std::string>& lines, Seconds timeBudget = 30s,
                   Seconds expiryGrace = 10s, Seconds drainLimit = 30s,
                   const std::function<void(ScriptedService&)>& onMade = nullptr) {
  RunResult run;
  std::string inputText;
  for (const std::string& line : lines) inputText += line + "\n";
  std::istringstream input(inputText);
  std::ostringstream output;
  run.summary = runExtension(input, output, optionsWith(timeBudget, expiryGrace),
                             scriptedFactory(run.record, onMade), drainLimit);
  run.outputs = jsonLines(output.str());
  return run;
}

// Every line of `text` read as JSON; each must be.
std::vector<boost::json::value> jsonLines(const std::string& text) {
  std::vector<boost::json::value> values;
  std::istringstream written(text);
  for (std::string line; std::getline(written, line);) {
    boost::system::error_code ec;
    boost::json::parse_options deep;  // answers carry the payload's own keys, however deep
    deep.max_depth = 4096;
    values.push_back(boost::json::parse(line, ec, {}, deep));
    EXPECT_FALSE(ec) << line;
  }
  return values;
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

// The app's own keys may hold whatever they like, as deep as a payload's size allows; nesting
// without end is still refused.
TEST(ExtensionRuntime, AppKeysNestedDeepAreCarriedAndEndlessNestingIsRefused) {
  const auto nestedUnder = [](std::size_t depth) {
    std::string line = payload("deliver", "deep");
    line.pop_back();  // the closing brace
    return line + ",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const RunResult run = runLines({nestedUnder(100), nestedUnder(2000), nestedUnder(20000)});

  ASSERT_EQ(run.outputs.size(), 3u);
  EXPECT_EQ(titleOf(run.outputs[0]), "served");
  EXPECT_EQ(titleOf(run.outputs[1]), "served");
  EXPECT_TRUE(isErrorLine(run.outputs[2])) << boost::json::serialize(run.outputs[2]);
}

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

// A budget that a call that hangs exhausts soon, and that a call that delivers at once still
// meets when a loaded machine (or the thread sanitizer) keeps its thread waiting a while.
constexpr Seconds kShortBudget = 1s;

TEST(ExtensionRuntime, ServiceThatNeitherDeliversNorReturnsIsTakenOverAndLaterLinesFollow) {
  const std::vector<std::string> lines = {
      payload("hang", "1"),
      payload("deliver", "2"),
      payload("deliver", "3", 0),
      payload("hang", "4"),
      "[]",
      payload("deliver", "6"),
  };
  // The service for the last line lets the two hung calls (services 0 and 2) return: their
  // late end must add no answer and change none.
  std::vector<ScriptedService*> made;
  const RunResult run = runLines(lines, kShortBudget, /*expiryGrace=*/kShortBudget,
                                 /*drainLimit=*/30s, [&](ScriptedService& service) {
                                   made.push_back(&service);
                                   if (made.size() < 4) return;
                                   made[0]->release();
                                   made[2]->release();
                                 });

  ASSERT_EQ(run.outputs.size(), lines.size());
  EXPECT_EQ(titleOf(run.outputs[0]), "1");  // as it arrived: nothing was delivered
  EXPECT_EQ(titleOf(run.outputs[1]), "served");
  EXPECT_EQ(titleOf(run.outputs[2]), "3");
  EXPECT_EQ(titleOf(run.outputs[3]), "4");
  EXPECT_TRUE(isErrorLine(run.outputs[4]));
  EXPECT_EQ(titleOf(run.outputs[5]), "served");
  EXPECT_EQ(run.summary.serviceCalls, 4u);
  EXPECT_EQ(run.summary.expirations, 2u);
  EXPECT_EQ(run.summary.undelivered, 2u);
  EXPECT_EQ(run.summary.stillRunning, 0u);
  std::lock_guard guard(run.record->mutex);
  EXPECT_EQ(run.record->finishedWork, 2);
}

// A line of exactly `bytes` bytes: an object without "aps", answered untouched.
std::string lineOfLength(std::size_t bytes) {
  const std::string empty = R"({"pad":""})";
  return R"({"pad":")" + std::string(bytes - empty.size(), 'p') + R"("})";
}

struct LimitCase {
  std::string_view name;
  std::size_t bytes;
  bool lastLine;  // the line ends the input without a newline
  bool refused;
};

// Shown in test output by its name.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

constexpr LimitCase kLimitCases[] = {
    {"OneUnderTheLimit", maxPayloadLineBytes - 1, false, false},
    {"AtTheLimit", maxPayloadLineBytes, false, false},
    {"OneOverTheLimit", maxPayloadLineBytes + 1, false, true},
    {"AtTheLimitWithoutNewline", maxPayloadLineBytes, true, false},
    {"OneOverTheLimitWithoutNewline", maxPayloadLineBytes + 1, true, true},
};

class ExtensionLineLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ExtensionLineLimit, CountsTheBytesBeforeTheNewline) {
  const LimitCase& c = GetParam();
  const std::string line = lineOfLength(c.bytes);
  ASSERT_EQ(line.size(), c.bytes);
  std::string inputText = payload("deliver", "before") + "\n" + line;
  if (!c.lastLine) inputText += "\n" + payload("deliver", "after") + "\n";
  std::istringstream input(inputText);
  std::ostringstream output;
  const auto record = std::make_shared<Record>();
  const ExtensionRunSummary summary =
      runExtension(input, output, ExtensionOptions{}, scriptedFactory(record), 30s);
  const auto outputs = jsonLines(output.str());

  ASSERT_EQ(outputs.size(), c.lastLine ? 2u : 3u);
  EXPECT_EQ(titleOf(outputs[0]), "served");
  if (c.refused) {
    EXPECT_TRUE(isErrorLine(outputs[1]));
  } else {
    EXPECT_EQ(outputs[1].at("userInfo"), boost::json::parse(line));
  }
  if (!c.lastLine) {
    EXPECT_EQ(titleOf(outputs[2]), "served");
  }
  EXPECT_EQ(summary.errorLines, c.refused ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionLineLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Input whose next read fails once the text given is used up, as a stream over a broken
// device reports it: by throwing.
class FailingInput : public std::streambuf {
 public:
  explicit FailingInput(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  int_type underflow() override { throw std::ios_base::failure("read error"); }

 private:
  std::string text_;
};

TEST(ExtensionRuntime, ReadErrorEndsTheInputAfterEveryAnswer) {
  FailingInput failing(payload("deliver", "1") + "\n" + payload("deliver", "2", 0) + "\n");
  std::istream input(&failing);
  std::ostringstream output;
  const auto record = std::make_shared<Record>();
  const ExtensionRunSummary summary =
      runExtension(input, output, ExtensionOptions{}, scriptedFactory(record), 30s);

  const auto outputs = jsonLines(output.str());
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(titleOf(outputs[0]), "served");
  EXPECT_EQ(titleOf(outputs[1]), "2");
  EXPECT_NE(summary.inputError, 0);
  EXPECT_EQ(summary.outputError, 0);
}

// The program's hook for the waits: it runs once the answers so far are out.
TEST(ExtensionRuntime, BeforeWaitingForInputRunsOnceTheAnswersSoFarAreOut) {
  // All of the input is there at once: the only wait is for what follows it.
  std::istringstream input(payload("deliver", "1", /*mutableContent=*/0) + "\n" +
                           payload("deliver", "2", /*mutableContent=*/0) + "\n");
  std::ostringstream output;
  std::vector<std::size_t> answersOut;  // answers written at each call of the hook
  ExtensionOptions options;
  options.beforeWaitingForInput = [&] { answersOut.push_back(jsonLines(output.str()).size()); };
  const auto record = std::make_shared<Record>();
  const ExtensionRunSummary summary =
      runExtension(input, output, options, scriptedFactory(record), 30s);

  EXPECT_EQ(answersOut, std::vector<std::size_t>{2});
  EXPECT_EQ(summary.lines, 2u);
}

TEST(ExtensionRuntime, HookThatThrowsCostsNoAnswer) {
  std::istringstream input(payload("deliver", "1") + "\n" + payload("deliver", "2") + "\n");
  std::ostringstream output;
  ExtensionOptions options;
  options.beforeWaitingForInput = [] { throw std::runtime_error("could not let go"); };
  const auto record = std::make_shared<Record>();
  const ExtensionRunSummary summary =
      runExtension(input, output, options, scriptedFactory(record), 30s);

  const auto outputs = jsonLines(output.str());
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(titleOf(outputs[0]), "served");
  EXPECT_EQ(titleOf(outputs[1]), "served");
  EXPECT_EQ(summary.inputError, 0);
}

// ---- The runtime on pipes that stay open --------------------------------------------------

// A pipe whose ends close with it; either end may be set non-blocking.
class TestPipe {
 public:
  TestPipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  }
  ~TestPipe() {
    closeReader();
    closeWriter();
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }
  void closeReader() { closeEnd(0); }
  void closeWriter() { closeEnd(1); }

 private:
  void closeEnd(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }

  int ends_[2] = {-1, -1};
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `text`, waiting while the pipe is full.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ASSERT_GT(written, 0);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Reads up to the next newline, waiting for it as long as it takes (also on a non-blocking
// pipe); none at the end.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (char c = 0;;) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EAGAIN) {
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, 1, -1);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

struct OpenPipeCase {
  std::string_view name;
  bool nonBlockingInput;
  bool nonBlockingOutput;
};

// Shown in test output by its name.
void PrintTo(const OpenPipeCase& c, std::ostream* os) { *os << c.name; }

constexpr OpenPipeCase kOpenPipeCases[] = {
    {"Blocking", false, false},
    {"NonBlockingInput", true, false},
    {"NonBlockingOutput", false, true},
    {"NonBlockingBoth", true, true},
};

class ExtensionOpenPipe : public ::testing::TestWithParam<OpenPipeCase> {};

TEST_P(ExtensionOpenPipe, AnswersEachLineBeforeTheNextIsWritten) {
  TestPipe input;
  TestPipe output;
  if (GetParam().nonBlockingInput) setNonBlocking(input.reader());
  if (GetParam().nonBlockingOutput) setNonBlocking(output.writer());
  const auto record = std::make_shared<Record>();
  std::vector<ScriptedService*> made;  // under the record's lock
  ExtensionRunSummary summary;
  std::jthread runner([&] {
    summary = runExtension(
        input.reader(), output.writer(), optionsWith(kShortBudget, /*expiryGrace=*/kShortBudget),
        scriptedFactory(record, [&](ScriptedService& service) { made.push_back(&service); }), 30s);
    output.closeWriter();  // the end of the answers
  });

  // Each answer comes while the input stays open, the one of a call that hangs among them:
  // it is taken over after the grace, and the lines after it are read on another thread.
  const std::vector<std::pair<std::string, std::string>> linesAndTitles = {
      {payload("deliver", "a"), "served"},
      {payload("hang", "b"), "b"},
      {payload("deliver", "c", 0), "c"},
      {"not json", ""},
      {payload("deliverOnExpiry", "e"), "expired"},
      {payload("deliver", "f"), "served"},
  };
  for (const auto& [line, title] : linesAndTitles) {
    writeAll(input.writer(), line + "\n");
    const std::optional<std::string> answer = readLine(output.reader());
    ASSERT_TRUE(answer.has_value());
    const boost::json::value shown = boost::json::parse(*answer);
    if (title.empty()) {
      EXPECT_TRUE(isErrorLine(shown)) << *answer;
    } else {
      EXPECT_EQ(titleOf(shown), title);
    }
  }
  {
    std::lock_guard guard(record->mutex);
    ASSERT_EQ(made.size(), 4u);
    made[1]->release();  // the hung call may end now
  }
  input.closeWriter();
  runner.join();
  EXPECT_FALSE(readLine(output.reader()).has_value());
  EXPECT_EQ(summary.lines, linesAndTitles.size());
  EXPECT_EQ(summary.errorLines, 1u);
  EXPECT_EQ(summary.undelivered, 1u);
  EXPECT_EQ(summary.stillRunning, 0u);
  EXPECT_EQ(summary.inputError, 0);
  EXPECT_EQ(summary.outputError, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionOpenPipe, ::testing::ValuesIn(kOpenPipeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(ExtensionRuntime, AnswersWithNoReaderEndTheRunWithoutReadingOn) {
  // Many more answers than one write carries, from a file that is there all at once.
  constexpr int kLines = 2000;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string text;
  for (int i = 0; i < kLines; ++i) text += payload("deliver", std::to_string(i)) + "\n";
  writeAll(::fileno(file), text);
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
  TestPipe output;
  output.closeReader();  // nobody to answer
  // SIGPIPE held back for this thread and the runtime's threads it starts, as the extension's
  // entry ignores it for its process; the write then fails with EPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous), 0);
  const auto record = std::make_shared<Record>();
  const ExtensionRunSummary summary = runExtension(
      ::fileno(file), output.writer(), ExtensionOptions{}, scriptedFactory(record), 30s);
  const timespec none{};
  while (::sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::fclose(file);

  EXPECT_EQ(summary.outputError, EPIPE);
  EXPECT_EQ(summary.inputError, 0);
  std::lock_guard guard(record->mutex);
  EXPECT_LT(record->made, kLines);  // the lines after the failed write were left unread
}

}  // namespace
}  // namespace norvo::platform
