#include "extension/service_threads.hpp"

#include <utility>

namespace norvo::platform::detail {
namespace {

// How long a thread whose task has ended waits for the next one.
constexpr std::chrono::seconds kIdleThreadWait{5};

}  // namespace

ServiceThreads::~ServiceThreads() {
  // After `stop` every thread is joined or let go; this only guards a run that never stopped.
  for (Worker& worker : workers_)
    if (worker.thread.joinable()) worker.thread.detach();
}

bool ServiceThreads::start(Task& task, Kind kind) {
  std::unique_lock guard(mutex_);
  try {
    // Each queued task has an idle thread of its own that will take it.
    if (queued_.size() < idleThreads_) {
      queued_.emplace_back();  // the entry first: should that fail, the task is still the caller's
      queued_.back() = Work{std::move(task), kind};
      if (kind == Kind::call) ++running_;
      guard.unlock();  // the woken thread need not wait for the lock again
      workQueued_.notify_one();
      return true;
    }
    joinEnded();
    std::list<Worker> added;
    Worker& worker = added.emplace_back();
    worker.first = Work{std::move(task), kind};
    try {
      worker.thread = std::thread([self = shared_from_this(), &worker] {
        self->serve(std::move(worker.first));
        self->ended(worker);
      });
    } catch (...) {
      task = std::move(worker.first.task);  // no thread: the task goes back to the caller
      return false;
    }
    workers_.splice(workers_.end(), added);  // the node, and so the thread's reference, stays
    ++alive_;
    if (kind == Kind::call) ++running_;  // before the thread can count it out: it needs the lock
    return true;
  } catch (...) {  // no memory for the entry or the worker: nothing was taken
    return false;
  }
}

void ServiceThreads::enter() {
  std::lock_guard guard(mutex_);
  ++running_;
}

void ServiceThreads::leave() {
  std::lock_guard guard(mutex_);
  --running_;
  idle_.notify_all();
}

std::size_t ServiceThreads::waitUntilIdle(Clock::time_point deadline) {
  std::unique_lock guard(mutex_);
  idle_.wait_until(guard, deadline, [this] { return running_ == 0; });
  return running_;
}

void ServiceThreads::stop() {
  std::unique_lock guard(mutex_);
  stopping_ = true;
  workQueued_.notify_all();
  // Idle threads end at once; the ones still alive after that are busy with a call.
  idle_.wait(guard, [this] { return alive_ == running_; });
  joinEnded();
  for (Worker& worker : workers_)
    if (worker.thread.joinable()) worker.thread.detach();  // its node stays for `ended`
}

// One thread: runs its first task, then each task queued for it while it waits.
void ServiceThreads::serve(Work work) {
  for (;;) {
    work.task();
    work.task = nullptr;  // release what the task holds (a service) before saying it is over
    std::unique_lock guard(mutex_);
    if (work.kind == Kind::call) --running_;
    idle_.notify_all();
    ++idleThreads_;
    workQueued_.wait_for(guard, kIdleThreadWait, [this] { return !queued_.empty() || stopping_; });
    --idleThreads_;
    if (queued_.empty()) return;
    work = std::move(queued_.front());
    queued_.pop_front();
  }
}

void ServiceThreads::ended(Worker& worker) {
  std::lock_guard guard(mutex_);
  worker.ended = true;
  --alive_;
  idle_.notify_all();
}

// Joins the threads that have left `serve`; each is at most a few instructions from its end.
// Called with `mutex_` held, which those threads no longer take.
void ServiceThreads::joinEnded() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended && it->thread.joinable()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace norvo::platform::detail
