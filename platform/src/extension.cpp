#include "norvo/platform/extension.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "detail/line_io.hpp"
#include "norvo/platform/keychain.hpp"

namespace norvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kProgram = "NorvoMacNotificationService";
constexpr std::string_view kUsage =
    "usage: NorvoMacNotificationService [--time-budget SECONDS] [--version]";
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

// The content's fields from the payload's "aps", as the system reads them.
void fillFromAps(NotificationContent& content, const boost::json::object* aps) {
  if (aps == nullptr) return;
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
}

// ---- One request --------------------------------------------------------------------------

// Where a service's handler puts its content. The first delivery is kept; every later one,
// and any after the runtime has taken the result, is dropped.
class DeliverySlot {
 public:
  // Waiters are woken after the lock is released, so that they need not wait for it again.
  void deliver(NotificationContent content) {
    {
      std::lock_guard guard(mutex_);
      if (closed_ || content_ || failed_) return;
      content_ = std::move(content);
    }
    ready_.notify_all();
  }

  // The service failed in a way that can no longer deliver (its entry threw).
  void fail() {
    {
      std::lock_guard guard(mutex_);
      failed_ = true;
    }
    ready_.notify_all();
  }

  // True when a content arrived or the service failed before `deadline`.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    return ready_.wait_until(guard, deadline, [this] { return content_.has_value() || failed_; });
  }

  // Whether a content has arrived (and not been taken yet).
  bool hasContent() {
    std::lock_guard guard(mutex_);
    return content_.has_value();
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

// Service calls run on threads other than the reader's, so that a call that never returns
// cannot hold up the requests after it. A thread whose call has ended waits a while for the
// next one instead of ending: starting a thread costs about as much as a whole request. A
// call finds an idle thread or gets a new one, so a call that hangs keeps only its own thread
// busy. This also counts the calls, so the end of the run can wait for them.
//
// Threads are joined, not detached, once they end: a thread's own clean-up (OpenSSL's
// per-thread state among it) must be over before the process tears down what it uses.
// Only a thread whose call still runs at `stop` is let go.
class ServiceCalls : public std::enable_shared_from_this<ServiceCalls> {
 public:
  ServiceCalls() = default;
  ServiceCalls(const ServiceCalls&) = delete;
  ServiceCalls& operator=(const ServiceCalls&) = delete;
  ~ServiceCalls() {
    // After `stop` every thread is joined or let go; this only guards a run that never stopped.
    for (Worker& worker : workers_)
      if (worker.thread.joinable()) worker.thread.detach();
  }

  // Runs `work` on another thread; false when no thread could be started (nothing ran).
  // Work that is no service call (`isCall` false) is not counted among the running calls.
  bool start(std::function<void()> work, bool isCall = true) {
    std::unique_lock guard(mutex_);
    if (isCall) ++running_;
    // Each queued call has an idle thread of its own that will take it.
    if (queued_.size() < idleThreads_) {
      queued_.push_back({std::move(work), isCall});
      guard.unlock();  // the woken thread need not wait for the lock again
      workQueued_.notify_one();
      return true;
    }
    joinEnded();
    std::list<Worker> added;
    try {
      Worker& worker = added.emplace_back();
      worker.thread = std::thread(
          [self = shared_from_this(), &worker, work = Work{std::move(work), isCall}]() mutable {
            self->serve(std::move(work));
            self->ended(worker);
          });
    } catch (...) {  // no thread: nothing ran
      if (isCall) --running_;
      idle_.notify_all();
      return false;
    }
    workers_.splice(workers_.end(), added);  // the node, and so the thread's reference, stays
    ++alive_;
    return true;
  }

  // Counts a call made on a thread of the caller's (the reading thread's) from `enter` to
  // `leave`.
  void enter() {
    std::lock_guard guard(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard guard(mutex_);
    --running_;
    idle_.notify_all();
  }

  // Waits until no call runs or `deadline` passes; answers how many still run.
  std::size_t waitUntilIdle(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    idle_.wait_until(guard, deadline, [this] { return running_ == 0; });
    return running_;
  }

  // Ends the idle threads and joins them; a thread whose call still runs is let go.
  void stop() {
    std::unique_lock guard(mutex_);
    stopping_ = true;
    workQueued_.notify_all();
    // Idle threads end at once; the ones still alive after that are busy with a call.
    idle_.wait(guard, [this] { return alive_ == running_; });
    joinEnded();
    for (Worker& worker : workers_)
      if (worker.thread.joinable()) worker.thread.detach();  // its node stays for `ended`
  }

 private:
  static constexpr std::chrono::seconds kIdleThreadWait{5};

  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  struct Work {
    std::function<void()> run;
    bool isCall = true;
  };

  // One thread: runs its first call, then each call queued for it while it waits.
  void serve(Work work) {
    for (;;) {
      work.run();
      work.run = nullptr;  // release the service before saying the call is over
      std::unique_lock guard(mutex_);
      if (work.isCall) --running_;
      idle_.notify_all();
      ++idleThreads_;
      workQueued_.wait_for(guard, kIdleThreadWait,
                           [this] { return !queued_.empty() || stopping_; });
      --idleThreads_;
      if (queued_.empty()) return;
      work = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  void ended(Worker& worker) {
    std::lock_guard guard(mutex_);
    worker.ended = true;
    --alive_;
    idle_.notify_all();
  }

  // Joins the threads that have left `serve`; each is at most a few instructions from its end.
  // Called with `mutex_` held, which those threads no longer take.
  void joinEnded() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended && it->thread.joinable()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable workQueued_;
  std::deque<Work> queued_;
  std::list<Worker> workers_;  // a list: each thread holds a reference to its own node
  std::size_t idleThreads_ = 0;
  std::size_t alive_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Random (version 4) UUIDs in upper case, as the system names requests; a counter when the
// kernel gives no random bytes. An identifier is no secret: its bytes come from the kernel's
// generator, a buffer at a time, rather than through OpenSSL's per request, which costs more
// than opening the notification.
class RequestIdentifiers {
 public:
  std::string next(std::size_t sequence) {
    if (used_ == buffer_.size()) {
      if (!refill()) return "request-" + std::to_string(sequence);
      used_ = 0;
    }
    std::uint8_t* bytes = buffer_.data() + used_;
    used_ += 16;
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 15];
    }
    return text;
  }

 private:
  bool refill() noexcept {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t got = ::getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::array<std::uint8_t, 16 * 64> buffer_{};
  std::size_t used_ = buffer_.size();
};

Clock::duration toClockDuration(Seconds seconds) {
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

// How long a service may take before the answers written so far are flushed rather than kept
// for one write with later ones: far beyond a call that opens a notification, far below what
// anyone waiting for those answers would notice.
constexpr std::chrono::milliseconds kQuickCall{2};

// How often the watchdog looks at the call in progress while calls are made. A call it finds
// in progress twice running is slow: the answers written before it are flushed, and when it
// has delivered already, its answer is written without waiting for it to return. Longer than
// a busy machine keeps a thread from running, so a call is not taken for slow merely because
// its thread waited for the processor.
constexpr std::chrono::milliseconds kWatchInterval{10};

// ---- Lines ----------------------------------------------------------------------------------

using LineRead = detail::LineReader::Result;

struct Reply {
  std::string text;
  bool isError = false;
};

Reply errorReply(std::string_view message) {
  return {boost::json::serialize(boost::json::object{{"error", message}}), true};
}

// The app's own keys are carried whatever they hold, so a payload may nest as deep as its
// size allows (a push payload is at most 4 KiB, two bytes a level); the limit still refuses
// nesting without end, which would cost memory and recursion per level.
boost::json::parse_options payloadParseOptions() {
  boost::json::parse_options options;
  options.max_depth = 2048;
  return options;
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

// ---- The run ----------------------------------------------------------------------------
//
// The reading thread makes each service call itself: handing every call to a thread of its
// own cost two thread switches, about a third of a request. The thread that started the run
// watches the call in progress instead and steps in only when it overruns:
// - when its time budget runs out, the expiry call goes to another thread;
// - when it has delivered but is slow to return (see `kWatchInterval`), or the grace after the
//   expiry call has passed, the watchdog takes the request over: the delivered content (or the
//   original) is written and the reading goes on on another thread, while the call is left
//   to end on its own. The thread it runs on reads no more.
// A call that returns before delivering is waited for by the reading thread, as before.
class Run : public std::enable_shared_from_this<Run> {
 public:
  // The run owns its input and output: a reading thread left in a call that never returns
  // holds the run, and must find them whole even though it uses them no more.
  Run(const ExtensionOptions& options, const NotificationServiceFactory& factory,
      std::unique_ptr<detail::ByteSource> input, std::unique_ptr<detail::ByteSink> output)
      : options_(options),
        factory_(factory),
        input_(std::move(input)),
        output_(std::move(output)),
        lines_(*input_, maxPayloadLineBytes, [this] { beforeWaitingForInput(); }),
        answers_(*output_) {}

  // Reads the input on another thread and watches its calls until the input ends.
  void readAndWatch() {
    if (!startReading(nullptr)) return read(nullptr);  // no thread: read here, unwatched
    watch();
  }

  // What the run did, once the input has ended; waits up to `drainLimit` for calls that go on.
  ExtensionRunSummary finish(Seconds drainLimit) {
    ExtensionRunSummary summary;
    {
      std::lock_guard guard(mutex_);
      summary = summary_;
    }
    summary.inputError = input_->error();
    summary.outputError = output_->error();
    summary.stillRunning = calls_->waitUntilIdle(Clock::now() + toClockDuration(drainLimit));
    calls_->stop();
    return summary;
  }

 private:
  // The call in progress on the reading thread, as the watchdog sees it.
  struct Call {
    std::shared_ptr<NotificationServiceExtension> service;
    std::shared_ptr<DeliverySlot> slot;
    std::shared_ptr<const NotificationRequest> request;
    Clock::time_point deadline;
    std::uint64_t sequence = 0;
    bool expiring = false;  // the expiry call was made
    Clock::time_point graceEnd;
    bool takenOver = false;  // the watchdog wrote its answer; its thread reads no more
  };

  bool startReading(std::shared_ptr<Call> takenOver) {
    return calls_->start(
        [self = shared_from_this(), takenOver = std::move(takenOver)]() mutable {
          self->read(std::move(takenOver));
        },
        /*isCall=*/false);
  }

  // The reading: answers line after line until the input ends, or until the watchdog takes
  // over a request while this thread is in its call. Starts with the answer to a request
  // taken over from another reading thread, if any.
  void read(std::shared_ptr<Call> takenOver) {
    if (takenOver) {
      write({boost::json::serialize(conclude(*takenOver, takenOver->expiring).toJson())});
    }
    std::string line;
    // Once the answers cannot be written, nobody is listening: reading on would only make
    // service calls whose answers are lost.
    while (!answers_.failed()) {
      const LineRead read = lines_.next(line);
      if (read == LineRead::end) break;
      std::optional<Reply> reply;
      try {
        reply = answer(read, line);
      } catch (...) {  // allocation failure on this line only; the next one may well fit
        reply = errorReply("line could not be processed");
      }
      if (!reply) return;  // taken over: another thread reads on
      write(*reply);
    }
    answers_.flush();
    std::lock_guard guard(mutex_);
    finished_ = true;
    wake_.notify_all();
  }

  void write(const Reply& reply) {
    if (reply.isError) ++summary_.errorLines;
    ++summary_.lines;
    answers_.line(reply.text);
  }

  // About to wait for input: the answers so far go out now (while more lines are waiting,
  // one write carries many), and no keychain file stays open meanwhile.
  void beforeWaitingForInput() {
    answers_.flush();
    closeIdleKeychainConnections();
  }

  // The answer to one input line; none when the watchdog took the request over.
  std::optional<Reply> answer(LineRead read, const std::string& line) {
    if (read == LineRead::tooLong) return errorReply("line too long");
    if (isBlank(line)) return errorReply("empty line");
    boost::system::error_code ec;
    boost::json::value payload = boost::json::parse(line, ec, {}, payloadParseOptions());
    if (ec) return errorReply("not JSON");
    if (!payload.is_object()) return errorReply("not a JSON object");
    if (!numbersAreFinite(payload)) return errorReply("number out of range");

    const bool mutableContent = isMutableContent(payload.get_object());
    NotificationRequest request{identifiers_.next(summary_.lines),
                                contentFromPayload(std::move(payload.get_object()))};
    if (!mutableContent) return Reply{boost::json::serialize(std::move(request.content).toJson())};
    auto content = serve(std::move(request));
    if (!content) return std::nullopt;
    return Reply{boost::json::serialize(std::move(*content).toJson())};
  }

  // Hands the request to a fresh service and answers what is to be shown; none when the
  // watchdog took it over.
  std::optional<NotificationContent> serve(NotificationRequest request) {
    ++summary_.serviceCalls;
    std::shared_ptr<NotificationServiceExtension> service;
    try {
      service = factory_ ? std::shared_ptr<NotificationServiceExtension>(factory_()) : nullptr;
    } catch (...) {
      service = nullptr;
    }
    if (!service) {
      ++summary_.undelivered;
      return std::move(request.content);
    }

    auto call = std::make_shared<Call>();
    call->service = service;
    call->slot = std::make_shared<DeliverySlot>();
    call->deadline = Clock::now() + toClockDuration(options_.timeBudget);
    // Shared with the watchdog rather than copied: it is only read, and outlives a call that
    // hangs.
    call->request = std::make_shared<const NotificationRequest>(std::move(request));
    NotificationServiceExtension::ContentHandler handler =
        [slot = call->slot](NotificationContent content) { slot->deliver(std::move(content)); };

    begin(call);
    calls_->enter();
    try {
      service->didReceive(*call->request, std::move(handler));
    } catch (...) {
      call->slot->fail();
    }
    calls_->leave();
    bool expiring = false;
    {
      std::lock_guard guard(mutex_);
      if (call->takenOver) return std::nullopt;
      current_.reset();
      expiring = call->expiring;
    }
    return conclude(*call, expiring);
  }

  // What is shown for a call that has returned (or was taken over): what it delivered, in
  // time; when `expiring`, the expiry call was made already and the grace has begun.
  NotificationContent conclude(Call& call, bool expiring) {
    DeliverySlot& slot = *call.slot;
    if (!expiring) {
      // Earlier answers wait for no slow service.
      if (!slot.waitUntil(std::min(call.deadline, Clock::now() + kQuickCall))) answers_.flush();
      if (!slot.waitUntil(call.deadline)) {
        expiring = true;
        call.graceEnd = Clock::now() + toClockDuration(options_.expiryGrace);
        if (!startExpiry(call)) call.graceEnd = Clock::now();
      }
    }
    if (expiring) {
      ++summary_.expirations;
      slot.waitUntil(call.graceEnd);
    }
    if (auto delivered = slot.close()) return std::move(*delivered);
    // Never delivered: the system shows the notification as it arrived.
    ++summary_.undelivered;
    return call.request->content;
  }

  bool startExpiry(const Call& call) {
    return calls_->start([service = call.service] {
      try {
        service->serviceExtensionTimeWillExpire();
      } catch (...) {  // a service that throws here simply did not deliver
      }
    });
  }

  // Shows the watchdog the call about to be made.
  void begin(const std::shared_ptr<Call>& call) {
    bool wake = false;
    {
      std::lock_guard guard(mutex_);
      call->sequence = ++callsBegun_;
      current_ = call;
      wake = watchdogIdle_;
    }
    if (wake) wake_.notify_all();
  }

  // The watchdog: looks at the call in progress every `kWatchInterval` while calls are made,
  // and sleeps between bursts of them.
  void watch() {
    std::unique_lock guard(mutex_);
    std::uint64_t lookedAt = 0;     // the call in progress at the previous look
    std::uint64_t begunAtLook = 0;  // calls begun by then
    while (!finished_) {
      const auto now = Clock::now();
      if (!current_) {
        if (callsBegun_ != begunAtLook) {  // calls are being made: look again soon
          begunAtLook = callsBegun_;
          wake_.wait_until(guard, now + kWatchInterval, [this] { return finished_; });
        } else {
          watchdogIdle_ = true;
          wake_.wait(guard, [this] { return finished_ || current_ != nullptr; });
          watchdogIdle_ = false;
        }
        continue;
      }
      begunAtLook = callsBegun_;
      Call& call = *current_;
      if (call.sequence == lookedAt) answers_.flush();  // earlier answers wait for no slow call
      if (!call.expiring && now >= call.deadline) {
        call.expiring = true;
        call.graceEnd = now + toClockDuration(options_.expiryGrace);
        if (!startExpiry(call)) call.graceEnd = now;
      }
      const bool overran = call.expiring && now >= call.graceEnd;
      const bool deliveredYetBusy = call.sequence == lookedAt && call.slot->hasContent();
      if (overran || deliveredYetBusy) {
        call.takenOver = true;
        std::shared_ptr<Call> takenOver = std::move(current_);
        guard.unlock();
        if (!startReading(takenOver)) read(std::move(takenOver));  // no thread: read here
        guard.lock();
        continue;
      }
      lookedAt = call.sequence;
      const auto next =
          std::min(now + kWatchInterval, call.expiring ? call.graceEnd : call.deadline);
      wake_.wait_until(guard, next, [this] { return finished_; });
    }
  }

  const ExtensionOptions& options_;
  const NotificationServiceFactory& factory_;
  std::unique_ptr<detail::ByteSource> input_;
  std::unique_ptr<detail::ByteSink> output_;
  detail::LineReader lines_;      // the reading thread's: one at a time
  detail::AnswerWriter answers_;  // the reading thread's, and the watchdog's while a call runs
  std::shared_ptr<ServiceCalls> calls_ = std::make_shared<ServiceCalls>();
  RequestIdentifiers identifiers_;
  ExtensionRunSummary summary_;  // the reading thread's; read under `mutex_` at the end

  std::mutex mutex_;  // guards what follows, and the hand-over of the reading
  std::condition_variable wake_;
  std::shared_ptr<Call> current_;
  std::uint64_t callsBegun_ = 0;
  bool watchdogIdle_ = false;
  bool finished_ = false;
};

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

NotificationContent contentFromPayload(boost::json::object payload) {
  NotificationContent content;
  fillFromAps(content, objectAt(payload, "aps"));
  content.userInfo = std::move(payload);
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

namespace {

ExtensionRunSummary runWith(std::unique_ptr<detail::ByteSource> input,
                            std::unique_ptr<detail::ByteSink> output,
                            const ExtensionOptions& options,
                            const NotificationServiceFactory& factory, Seconds drainLimit) {
  const auto run = std::make_shared<Run>(options, factory, std::move(input), std::move(output));
  run->readAndWatch();
  return run->finish(drainLimit);
}

void report(std::string_view what, int error) {
  std::fprintf(stderr, "%.*s: %.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(what.size()), what.data(), std::strerror(error));
}

bool isOpen(int fileDescriptor) { return ::fcntl(fileDescriptor, F_GETFD) != -1 || errno != EBADF; }

// A standard stream the process was started without gets /dev/null, so that no file the
// process opens later (a keychain, a property list) takes its number and receives answers or
// log lines. Answers whether standard input and standard output were open.
std::pair<bool, bool> occupyClosedStandardStreams() {
  const bool inputOpen = isOpen(STDIN_FILENO);
  const bool outputOpen = isOpen(STDOUT_FILENO);
  for (int fileDescriptor = STDIN_FILENO; fileDescriptor <= STDERR_FILENO; ++fileDescriptor) {
    if (isOpen(fileDescriptor)) continue;
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opened >= 0 && opened != fileDescriptor) {
      ::dup2(opened, fileDescriptor);
      ::close(opened);
    }
  }
  return {inputOpen, outputOpen};
}

}  // namespace

ExtensionRunSummary runExtension(std::istream& input, std::ostream& output,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory, Seconds drainLimit) {
  return runWith(detail::streamSource(input), detail::streamSink(output), options, factory,
                 drainLimit);
}

ExtensionRunSummary runExtension(int inputFileDescriptor, int outputFileDescriptor,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory, Seconds drainLimit) {
  return runWith(detail::fileSource(inputFileDescriptor), detail::fileSink(outputFileDescriptor),
                 options, factory, drainLimit);
}

int extensionMain(int argc, char** argv, NotificationServiceFactory factory) {
  const auto [inputOpen, outputOpen] = occupyClosedStandardStreams();
  // A reader that went away shows as a failed write: of the log, whose line is dropped, or of
  // the answers, which ends the run. Never as a signal that ends the process and loses answers.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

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
  if (!inputOpen || !outputOpen) {
    report(inputOpen ? "standard output is closed" : "standard input is closed", EBADF);
    return 1;
  }
  const ExtensionRunSummary summary =
      runExtension(STDIN_FILENO, STDOUT_FILENO, *options, factory, kDrainLimit);
  int status = 0;
  if (summary.outputError != 0) {
    report("writing standard output failed", summary.outputError);
    status = 1;
  } else if (summary.inputError != 0) {
    report("reading standard input failed; every line read before was answered",
           summary.inputError);
    status = 1;
  }
  // Every answer is written; a service call that never returns must not keep the process
  // alive, and ending normally would tear down what that call may still use.
  if (summary.stillRunning > 0) std::_Exit(status);
  return status;
}

}  // namespace norvo::platform
