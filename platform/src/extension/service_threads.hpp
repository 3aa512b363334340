#pragma once

// The threads the runtime runs service calls and readings on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace norvo::platform::detail {

/// Runs tasks on threads other than the caller's, so that a service call that never returns
/// cannot hold up the requests after it. A thread whose task has ended waits a while for the
/// next one instead of ending: starting a thread costs about as much as a whole request. A
/// task finds an idle thread or gets a new one, so a call that hangs keeps only its own thread
/// busy. This also counts the service calls running, so the end of the run can wait for them.
///
/// Threads are joined, not detached, once they end: a thread's own clean-up (OpenSSL's
/// per-thread state among it) must be over before the process tears down what it uses. Only
/// a thread whose call still runs at `stop` is let go.
///
/// Threads: every member may be called from any thread; the run's reading threads and its
/// watchdog start tasks and count calls, and the thread that started the run waits and stops.
/// Shared by `std::shared_ptr` with its own threads, which outlive the run when a call hangs.
class ServiceThreads : public std::enable_shared_from_this<ServiceThreads> {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;

  /// Whether a task is a service call, counted among the calls running, or other work (a
  /// reading) that is not.
  enum class Kind { call, other };

  ServiceThreads() = default;
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;
  ~ServiceThreads();

  /// Takes `task` and runs it on another thread. False when no thread could be started: then
  /// nothing ran and `task` is left with the caller, who may run it itself.
  bool start(Task& task, Kind kind);

  /// Counts a call made on a thread of the caller's own, from `enter` to `leave`.
  void enter();
  void leave();

  /// Waits until no call runs or `deadline` passes; answers how many still run.
  std::size_t waitUntilIdle(Clock::time_point deadline);

  /// Ends the idle threads and joins them; a thread whose call still runs is let go.
  void stop();

 private:
  struct Work {
    Task task;
    Kind kind = Kind::call;
  };

  struct Worker {
    std::thread thread;  // set by the thread that started it, under mutex_
    Work first;          // handed to the new thread before it starts; its own from then on
    bool ended = false;  // guarded by mutex_
  };

  void serve(Work work);
  void ended(Worker& worker);
  void joinEnded();

  std::mutex mutex_;
  std::condition_variable idle_;        // a call or a thread ended
  std::condition_variable workQueued_;  // a task was queued for an idle thread, or `stop`
  std::deque<Work> queued_;             // guarded by mutex_
  std::list<Worker> workers_;           // guarded by mutex_; a list: each thread holds its own node
  std::size_t idleThreads_ = 0;         // guarded by mutex_
  std::size_t alive_ = 0;               // guarded by mutex_: threads that have not left `serve`
  std::size_t running_ = 0;             // guarded by mutex_: calls (Kind::call and `enter`) running
  bool stopping_ = false;               // guarded by mutex_
};

}  // namespace norvo::platform::detail
