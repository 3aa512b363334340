#include "extension/run.hpp"

#include <algorithm>
#include <utility>

#include "norvo/platform/crypto.hpp"
#include "norvo/platform/payload_content.hpp"

namespace norvo::platform::detail {
namespace {

using Clock = Run::Clock;

Clock::duration toClockDuration(std::chrono::duration<double> seconds) {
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

}  // namespace

Run::Run(ExtensionOptions options, NotificationServiceFactory factory,
         std::unique_ptr<ByteSink> output)
    : options_(std::move(options)), factory_(std::move(factory)), answers_(std::move(output)) {}

void Run::readAndWatch(std::unique_ptr<ByteSource> input) {
  ReadingTurn turn(std::move(input), maxPayloadLineBytes, [this] { beforeWaitingForInput(); });
  ServiceThreads::Task reading = readingTask(std::move(turn), std::nullopt);
  if (!threads_->start(reading, ServiceThreads::Kind::other)) {
    reading();  // no thread: read here, unwatched
    return;
  }
  watch();
}

ExtensionRunSummary Run::finish(std::chrono::duration<double> drainLimit) {
  ExtensionRunSummary summary = answers_.summary();
  {
    std::lock_guard guard(mutex_);
    summary.inputError = inputError_;
  }
  summary.stillRunning = threads_->waitUntilIdle(Clock::now() + toClockDuration(drainLimit));
  threads_->stop();
  return summary;
}

ServiceThreads::Task Run::readingTask(ReadingTurn turn, std::optional<TakenOver> takenOver) {
  return [self = shared_from_this(), turn = std::move(turn),
          takenOver = std::move(takenOver)]() mutable {
    self->read(std::move(turn), std::move(takenOver));
  };
}

// The reading: answers line after line until the input ends, or until the watchdog takes
// over a request while this thread is in its call. Starts with the answer to a request
// taken over from another reading thread, if any.
void Run::read(ReadingTurn turn, std::optional<TakenOver> takenOver) {
  if (takenOver) answers_.write(contentReply(conclude(*takenOver->call, takenOver->expiry)));
  std::string line;
  // Once the answers cannot be written, nobody is listening: reading on would only make
  // service calls whose answers are lost.
  while (!answers_.failed()) {
    const ReadingTurn::Result read = turn.next(line);
    if (read == ReadingTurn::Result::end) break;
    std::optional<Reply> reply;
    try {
      reply = answer(turn, line, read == ReadingTurn::Result::tooLong);
    } catch (...) {  // allocation failure on this line only; the next one may well fit
      reply = failedLineReply();
    }
    if (!reply) return;  // taken over: the turn went on to another thread with the request
    answers_.write(*reply);
  }
  answers_.flush();
  std::lock_guard guard(mutex_);
  inputError_ = turn.error();
  finished_ = true;
  wake_.notify_all();
}

// About to wait for input: the answers so far go out now (while more lines are waiting, one
// write carries many), and the program lets go of what it need not hold meanwhile.
void Run::beforeWaitingForInput() {
  answers_.flush();
  if (!options_.beforeWaitingForInput) return;
  try {
    options_.beforeWaitingForInput();
  } catch (...) {  // letting go is a courtesy: the reading goes on either way
  }
}

// The answer to one input line; none when the watchdog took the request over.
std::optional<Reply> Run::answer(ReadingTurn& turn, const std::string& line, bool tooLong) {
  auto payload = readPayloadLine({.text = line, .tooLong = tooLong});
  if (!payload) return std::move(payload.error());
  if (!payload->mutableContent) return contentReply(std::move(payload->content));
  auto content = serve(turn, std::move(payload->content));
  if (!content) return std::nullopt;
  return contentReply(std::move(*content));
}

// Hands the request to a fresh service and answers what is to be shown; none when the
// watchdog took it over, and the reading turn with it.
std::optional<NotificationContent> Run::serve(ReadingTurn& turn, NotificationContent content) {
  answers_.countServiceCall();
  std::shared_ptr<NotificationServiceExtension> service;
  try {
    service = factory_ ? std::shared_ptr<NotificationServiceExtension>(factory_()) : nullptr;
  } catch (...) {
    service = nullptr;
  }
  if (!service) {
    answers_.countUndelivered();
    return content;
  }

  auto call = std::make_shared<Call>();
  call->service = service;
  call->slot = std::make_shared<DeliverySlot>();
  call->deadline = Clock::now() + toClockDuration(options_.timeBudget);
  // Shared with the watchdog rather than copied: it is only read, and outlives a call that
  // hangs.
  call->request = std::make_shared<const NotificationRequest>(
      NotificationRequest{requestIdentifier(), std::move(content)});
  NotificationServiceExtension::ContentHandler handler =
      [slot = call->slot](NotificationContent delivered) { slot->deliver(std::move(delivered)); };

  begin(call, std::move(turn));
  threads_->enter();
  try {
    service->didReceive(*call->request, std::move(handler));
  } catch (...) {
    call->slot->fail();
  }
  threads_->leave();
  Expiry expiry;
  {
    std::lock_guard guard(mutex_);
    if (call->takenOver) return std::nullopt;
    turn = std::move(*call->turn);
    call->turn.reset();
    current_.reset();
    expiry = call->expiry;
  }
  return conclude(*call, expiry);
}

// Random (version 4) UUIDs in upper case, as the system names requests; a counter when the
// kernel gives no random bytes.
std::string Run::requestIdentifier() {
  std::optional<std::string> uuid;
  {
    std::lock_guard guard(mutex_);
    uuid = requestIds_.next(HexCase::upper);
  }
  if (uuid) return std::move(*uuid);
  return "request-" + std::to_string(answers_.lines());
}

// Shows the watchdog the call about to be made, and parks the reading turn with it.
void Run::begin(const std::shared_ptr<Call>& call, ReadingTurn turn) {
  bool wake = false;
  {
    std::lock_guard guard(mutex_);
    call->sequence = ++callsBegun_;
    call->turn.emplace(std::move(turn));
    current_ = call;
    wake = watchdogIdle_;
  }
  if (wake) wake_.notify_all();
}

// What is shown for a call that has returned (or was taken over): what it delivered, in
// time. `expiry` says whether the expiry call was made already and the grace has begun.
NotificationContent Run::conclude(const Call& call, Expiry expiry) {
  DeliverySlot& slot = *call.slot;
  if (!expiry.started) {
    // Earlier answers wait for no slow service.
    if (!slot.waitUntil(std::min(call.deadline, Clock::now() + kQuickCall))) answers_.flush();
    if (!slot.waitUntil(call.deadline)) expiry = startExpiry(call, Clock::now());
  }
  if (expiry.started) {
    answers_.countExpiration();
    slot.waitUntil(expiry.graceEnd);
  }
  if (auto delivered = slot.close()) return std::move(*delivered);
  // Never delivered: the system shows the notification as it arrived.
  answers_.countUndelivered();
  return call.request->content;
}

// Makes the expiry call on another thread; with no thread to make it on, there is no grace.
Run::Expiry Run::startExpiry(const Call& call, Clock::time_point now) {
  ServiceThreads::Task expire = [service = call.service] {
    try {
      service->serviceExtensionTimeWillExpire();
    } catch (...) {  // a service that throws here simply did not deliver
    }
  };
  const bool started = threads_->start(expire, ServiceThreads::Kind::call);
  return {.started = true, .graceEnd = started ? now + toClockDuration(options_.expiryGrace) : now};
}

// The watchdog: looks at the call in progress every `kWatchInterval` while calls are made,
// and sleeps between bursts of them.
void Run::watch() {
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
    if (!call.expiry.started && now >= call.deadline) call.expiry = startExpiry(call, now);
    const bool overran = call.expiry.started && now >= call.expiry.graceEnd;
    const bool deliveredYetBusy = call.sequence == lookedAt && call.slot->hasContent();
    if (overran || deliveredYetBusy) {
      // The request is answered, and the reading goes on, on another thread; the call's own
      // thread finds it taken over when it returns.
      call.takenOver = true;
      ReadingTurn turn = std::move(*call.turn);
      call.turn.reset();
      TakenOver takenOver{std::move(current_), call.expiry};
      guard.unlock();
      ServiceThreads::Task reading = readingTask(std::move(turn), std::move(takenOver));
      if (!threads_->start(reading, ServiceThreads::Kind::other)) reading();  // no thread: here
      guard.lock();
      continue;
    }
    lookedAt = call.sequence;
    const auto next =
        std::min(now + kWatchInterval, call.expiry.started ? call.expiry.graceEnd : call.deadline);
    wake_.wait_until(guard, next, [this] { return finished_; });
  }
}

}  // namespace norvo::platform::detail
