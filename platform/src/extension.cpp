#include "norvo/platform/extension.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "norvo/platform/crypto.hpp"

namespace norvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kProgram = "NorvoMacNotificationService";
constexpr std::string_view kUsage = "usage: NorvoMacNotificationService [--time-budget SECONDS]";
// How long the process waits at the end of input for service calls still running.
constexpr Seconds kDrainLimit{10.0};

// ---- Payload to content -------------------------------------------------------------------

const boost::json::object* objectAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_object() : nullptr;
}

std::optional<std::string> stringAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::int64_t> integerAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

std::optional<double> numberAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<InterruptionLevel> interruptionLevelFromPayload(std::string_view text) {
  if (text == "passive") return InterruptionLevel::passive;
  if (text == "active") return InterruptionLevel::active;
  if (text == "time-sensitive") return InterruptionLevel::timeSensitive;
  if (text == "critical") return InterruptionLevel::critical;
  return std::nullopt;
}

// ---- One request --------------------------------------------------------------------------

// Where a service's handler puts its content. The first delivery is kept; every later one,
// and any after the runtime has taken the result, is dropped.
class DeliverySlot {
 public:
  void deliver(NotificationContent content) {
    std::lock_guard guard(mutex_);
    if (closed_ || content_ || failed_) return;
    content_ = std::move(content);
    ready_.notify_all();
  }

  // The service failed in a way that can no longer deliver (its entry threw).
  void fail() {
    std::lock_guard guard(mutex_);
    failed_ = true;
    ready_.notify_all();
  }

  // True when a content arrived or the service failed before `deadline`.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    return ready_.wait_until(guard, deadline, [this] { return content_.has_value() || failed_; });
  }

  // Takes what was delivered, if anything, and drops whatever comes later.
  std::optional<NotificationContent> close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    return std::exchange(content_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<NotificationContent> content_;
  bool failed_ = false;
  bool closed_ = false;
};

// Service calls run on threads of their own so that a call that never returns cannot hold up
// the requests after it. This counts them, so the end of the run can wait for them.
class ServiceCalls : public std::enable_shared_from_this<ServiceCalls> {
 public:
  // Runs `work` on a new thread; false when no thread could be started (nothing ran).
  bool start(std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      ++running_;
    }
    try {
      std::thread([self = shared_from_this(), work = std::move(work)]() mutable {
        work();
        work = nullptr;  // release the service before saying the call is over
        self->finished();
      }).detach();
      return true;
    } catch (...) {
      finished();
      return false;
    }
  }

  // Waits until no call runs or `deadline` passes; answers how many still run.
  std::size_t waitUntilIdle(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    idle_.wait_until(guard, deadline, [this] { return running_ == 0; });
    return running_;
  }

 private:
  void finished() {
    std::lock_guard guard(mutex_);
    --running_;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// A random (version 4) UUID in upper case, as the system names requests; a counter when the
// generator fails.
std::string makeRequestIdentifier(std::size_t sequence) {
  auto bytes = randomBytes(16);
  if (!bytes) return "request-" + std::to_string(sequence);
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0f) | 0x40);
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[(*bytes)[i] >> 4];
    text += kDigits[(*bytes)[i] & 15];
  }
  return text;
}

Clock::duration toClockDuration(Seconds seconds) {
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

struct RunState {
  const ExtensionOptions& options;
  const NotificationServiceFactory& factory;
  std::shared_ptr<ServiceCalls> calls;
  ExtensionRunSummary& summary;
};

// Hands the request to a fresh service and answers what is to be shown.
NotificationContent serve(RunState& run, NotificationRequest request) {
  ++run.summary.serviceCalls;
  std::shared_ptr<NotificationServiceExtension> service;
  try {
    service = run.factory ? std::shared_ptr<NotificationServiceExtension>(run.factory()) : nullptr;
  } catch (...) {
    service = nullptr;
  }
  if (!service) {
    ++run.summary.undelivered;
    return std::move(request.content);
  }

  const auto deadline = Clock::now() + toClockDuration(run.options.timeBudget);
  auto slot = std::make_shared<DeliverySlot>();
  NotificationServiceExtension::ContentHandler handler = [slot](NotificationContent content) {
    slot->deliver(std::move(content));
  };
  const bool started =
      run.calls->start([service, slot, request, handler = std::move(handler)]() mutable {
        try {
          service->didReceive(request, std::move(handler));
        } catch (...) {
          slot->fail();
        }
      });
  if (!started) slot->fail();

  if (!slot->waitUntil(deadline)) {
    ++run.summary.expirations;
    const bool expiring = run.calls->start([service] {
      try {
        service->serviceExtensionTimeWillExpire();
      } catch (...) {  // a service that throws here simply did not deliver
      }
    });
    if (expiring) slot->waitUntil(Clock::now() + toClockDuration(run.options.expiryGrace));
  }

  if (auto delivered = slot->close()) return std::move(*delivered);
  // Never delivered: the system shows the notification as it arrived.
  ++run.summary.undelivered;
  return std::move(request.content);
}

// ---- Lines --------------------------------------------------------------------------------

enum class LineRead { line, tooLong, end };

// Reads up to the next newline (dropped) or the end of input. A line over the limit is read
// to its end and dropped without being kept in memory.
LineRead readLine(std::streambuf& input, std::string& line) {
  line.clear();
  bool any = false;
  bool tooLong = false;
  for (;;) {
    const int c = input.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < maxPayloadLineBytes) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (!any) return LineRead::end;
  return tooLong ? LineRead::tooLong : LineRead::line;
}

struct Reply {
  std::string text;
  bool isError = false;
};

Reply errorReply(std::string_view message) {
  return {boost::json::serialize(boost::json::object{{"error", message}}), true};
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The parser reads a number beyond the range of a double (1e400) as infinity, and the
// serializer writes infinity as "Infinity", which is not JSON: such a payload could never be
// answered with a JSON line, so it is refused. The parser's depth limit bounds the recursion.
bool numbersAreFinite(const boost::json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (const boost::json::object* object = value.if_object())
    return std::all_of(object->begin(), object->end(),
                       [](const auto& member) { return numbersAreFinite(member.value()); });
  if (const boost::json::array* array = value.if_array())
    return std::all_of(array->begin(), array->end(), numbersAreFinite);
  return true;
}

// The answer to one input line.
Reply answer(RunState& run, LineRead read, const std::string& line) {
  if (read == LineRead::tooLong) return errorReply("line too long");
  if (isBlank(line)) return errorReply("empty line");
  boost::system::error_code ec;
  boost::json::value payload = boost::json::parse(line, ec);
  if (ec) return errorReply("not JSON");
  if (!payload.is_object()) return errorReply("not a JSON object");
  if (!numbersAreFinite(payload)) return errorReply("number out of range");

  NotificationRequest request{makeRequestIdentifier(run.summary.lines),
                              contentFromPayload(payload.get_object())};
  if (!isMutableContent(payload.get_object()))
    return {boost::json::serialize(request.content.toJson())};
  return {boost::json::serialize(serve(run, std::move(request)).toJson())};
}

std::optional<Seconds> parseSeconds(std::string_view text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0 || Seconds(value) > ExtensionOptions::maxTimeBudget)
    return std::nullopt;
  return Seconds(value);
}

}  // namespace

void NotificationServiceExtension::didReceive(const NotificationRequest& request,
                                              ContentHandler contentHandler) {
  contentHandler(request.content);
}

void NotificationServiceExtension::serviceExtensionTimeWillExpire() {}

NotificationContent contentFromPayload(const boost::json::object& payload) {
  NotificationContent content;
  content.userInfo = payload;
  const boost::json::object* aps = objectAt(payload, "aps");
  if (aps == nullptr) return content;

  if (auto text = stringAt(*aps, "alert")) {
    content.body = std::move(*text);
  } else if (const boost::json::object* alert = objectAt(*aps, "alert")) {
    if (auto title = stringAt(*alert, "title")) content.title = std::move(*title);
    if (auto subtitle = stringAt(*alert, "subtitle")) content.subtitle = std::move(*subtitle);
    if (auto body = stringAt(*alert, "body")) content.body = std::move(*body);
    if (auto image = stringAt(*alert, "launch-image")) content.launchImageName = std::move(*image);
  }
  if (auto category = stringAt(*aps, "category")) content.categoryIdentifier = std::move(*category);
  if (auto thread = stringAt(*aps, "thread-id")) content.threadIdentifier = std::move(*thread);
  if (auto target = stringAt(*aps, "target-content-id"))
    content.targetContentIdentifier = std::move(*target);
  if (auto badge = integerAt(*aps, "badge")) content.badge = *badge;
  if (auto sound = stringAt(*aps, "sound")) {
    content.sound = std::move(*sound);
  } else if (const boost::json::object* soundObject = objectAt(*aps, "sound")) {
    if (auto name = stringAt(*soundObject, "name")) content.sound = std::move(*name);
  }
  if (auto level = stringAt(*aps, "interruption-level")) {
    if (auto known = interruptionLevelFromPayload(*level)) content.interruptionLevel = *known;
  }
  if (auto score = numberAt(*aps, "relevance-score")) content.relevanceScore = *score;
  return content;
}

bool isMutableContent(const boost::json::object& payload) noexcept {
  const boost::json::object* aps = objectAt(payload, "aps");
  if (aps == nullptr) return false;
  const auto flag = numberAt(*aps, "mutable-content");
  return flag && *flag == 1.0;
}

std::expected<ExtensionOptions, std::string> parseExtensionArguments(int argc, char** argv) {
  ExtensionOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (argument == "--time-budget") {
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        return std::unexpected("--time-budget needs a number of seconds");
      value = argv[++i];
    } else if (argument.starts_with("--time-budget=")) {
      value = argument.substr(std::string_view("--time-budget=").size());
    } else {
      return std::unexpected("unknown argument '" + std::string(argument) + "'");
    }
    const auto seconds = parseSeconds(*value);
    if (!seconds)
      return std::unexpected("--time-budget takes seconds above 0 and at most 86400, not '" +
                             std::string(*value) + "'");
    options.timeBudget = *seconds;
  }
  return options;
}

ExtensionRunSummary runExtension(std::istream& input, std::ostream& output,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory, Seconds drainLimit) {
  ExtensionRunSummary summary;
  RunState run{options, factory, std::make_shared<ServiceCalls>(), summary};
  std::streambuf* buffer = input.rdbuf();
  std::string line;
  while (buffer != nullptr && output) {
    const LineRead read = readLine(*buffer, line);
    if (read == LineRead::end) break;
    Reply reply;
    try {
      reply = answer(run, read, line);
    } catch (...) {  // allocation failure on this line only; the next one may well fit
      reply = errorReply("line could not be processed");
    }
    if (reply.isError) ++summary.errorLines;
    ++summary.lines;
    output << reply.text << '\n';
    output.flush();
  }
  summary.stillRunning = run.calls->waitUntilIdle(Clock::now() + toClockDuration(drainLimit));
  return summary;
}

int extensionMain(int argc, char** argv, NotificationServiceFactory factory) {
  const auto options = parseExtensionArguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%.*s: %s (%.*s)\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 options.error().c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (options->help) {
    std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  std::ios::sync_with_stdio(false);
  const ExtensionRunSummary summary =
      runExtension(std::cin, std::cout, *options, factory, kDrainLimit);
  const int status = std::cout.good() ? 0 : 1;
  if (summary.stillRunning > 0) {
    // Every content is written; a service call that never returns must not keep the process
    // alive, and ending normally would tear down what that call may still use.
    std::cout.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace norvo::platform
