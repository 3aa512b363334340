#pragma once

// One run of the extension runtime: the reading, the service calls and the watchdog.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detail/line_io.hpp"
#include "extension/answers.hpp"
#include "extension/delivery_slot.hpp"
#include "extension/reading_turn.hpp"
#include "extension/service_threads.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/platform/extension.hpp"

namespace norvo::platform::detail {

/// Answers every line of an input, as `runExtension` describes.
///
/// The reading thread makes each service call itself: handing every call to a thread of its
/// own cost two thread switches, about a third of a request. The thread that started the run
/// watches the call in progress instead and steps in only when it overruns:
/// - when its time budget runs out, the expiry call goes to another thread;
/// - when it has delivered but is slow to return (see `kWatchInterval`), or the grace after the
///   expiry call has passed, the watchdog takes the request over: the delivered content (or the
///   original) is written and the reading goes on on another thread, while the call is left
///   to end on its own. The thread it runs on reads no more.
/// A call that returns before delivering is waited for by the reading thread.
///
/// Threads:
/// - the thread that made the run calls `readAndWatch` and then `finish`; in between it is the
///   watchdog (`watch`);
/// - the reading thread is whichever holds the `ReadingTurn`: a thread of `ServiceThreads`
///   (the one that reads first, then each that takes a request over), or the thread that made
///   the run when no thread could be started. It runs `read` and everything `read` calls;
/// - threads of `ServiceThreads` make the expiry calls.
/// The run is shared by `std::shared_ptr` with its reading threads, which may outlive `finish`
/// while a call never returns; so it holds its options and its factory by value.
class Run : public std::enable_shared_from_this<Run> {
 public:
  using Clock = std::chrono::steady_clock;

  /// Made by `std::make_shared` only: the reading threads share the run.
  Run(ExtensionOptions options, NotificationServiceFactory factory,
      std::unique_ptr<ByteSink> output);

  /// Reads `input` on another thread and watches its calls until the input ends.
  void readAndWatch(std::unique_ptr<ByteSource> input);

  /// What the run did, once the input has ended; waits up to `drainLimit` for calls that go on.
  ExtensionRunSummary finish(std::chrono::duration<double> drainLimit);

 private:
  /// Where a request stands once its time budget ran out.
  struct Expiry {
    bool started = false;        ///< the expiry call was made
    Clock::time_point graceEnd;  ///< when the grace after it ends
  };

  /// A service call on the reading thread, as the watchdog sees it. What is set before `begin`
  /// is read-only from then on; the rest is the watchdog's and the reading thread's to share.
  struct Call {
    std::shared_ptr<NotificationServiceExtension> service;
    std::shared_ptr<DeliverySlot> slot;  // locks itself
    std::shared_ptr<const NotificationRequest> request;
    Clock::time_point deadline;

    std::uint64_t sequence = 0;       // guarded by Run::mutex_
    Expiry expiry;                    // guarded by Run::mutex_
    bool takenOver = false;           // guarded by Run::mutex_
    std::optional<ReadingTurn> turn;  // guarded by Run::mutex_: parked here while it runs
  };

  /// A request the watchdog took over, for the next reading thread to answer first.
  struct TakenOver {
    std::shared_ptr<Call> call;
    Expiry expiry;  // as the watchdog left it
  };

  ServiceThreads::Task readingTask(ReadingTurn turn, std::optional<TakenOver> takenOver);
  void read(ReadingTurn turn, std::optional<TakenOver> takenOver);
  void beforeWaitingForInput();
  std::optional<Reply> answer(ReadingTurn& turn, const std::string& line, bool tooLong);
  std::optional<NotificationContent> serve(ReadingTurn& turn, NotificationContent content);
  std::string requestIdentifier();
  void begin(const std::shared_ptr<Call>& call, ReadingTurn turn);
  NotificationContent conclude(const Call& call, Expiry expiry);
  Expiry startExpiry(const Call& call, Clock::time_point now);
  void watch();

  const ExtensionOptions options_;            // read-only
  const NotificationServiceFactory factory_;  // read-only; called by the reading thread
  Answers answers_;                           // locks itself
  // Locks itself; shared with its own threads, which a call that hangs keeps beyond the run.
  const std::shared_ptr<ServiceThreads> threads_ = std::make_shared<ServiceThreads>();

  std::mutex mutex_;               // guards what is marked so here and in `Call`
  std::condition_variable wake_;   // wakes the watchdog: a call began, or the reading ended
  std::shared_ptr<Call> current_;  // guarded by mutex_: the call the reading thread is in
  std::uint64_t callsBegun_ = 0;   // guarded by mutex_
  bool watchdogIdle_ = false;      // guarded by mutex_: it waits for the next call to begin
  bool finished_ = false;          // guarded by mutex_: the reading has ended
  int inputError_ = 0;             // guarded by mutex_: set when the reading ends
  UuidSource requestIds_;          // guarded by mutex_: drawn by whichever thread reads
};

}  // namespace norvo::platform::detail
