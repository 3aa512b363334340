#pragma once

/// Sending pushes over HTTPS: one, or a stream of them with many in flight over kept
/// connections, retried after 429 and 5xx answers as the push service asks (within a cap),
/// each outcome reported in the order the pushes came.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "norvo/push/push_request.hpp"
#include "norvo/push/send_outcome.hpp"

namespace norvo {

/// How requests are made.
struct SenderOptions {
  /// Also http: endpoints, and hosts on loopback, link-local and private addresses.
  bool allowInsecureEndpoint = false;
  /// Longest wait for a connection (TLS included).
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  /// Longest a request may take, from start to the end of the answer.
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};
  /// Requests in flight at once (and connections kept to one push service).
  std::size_t concurrency = 32;
  /// Further attempts after a 429 or 5xx answer.
  int maxRetries = 0;
  /// The longest wait before a retry, whatever Retry-After asks.
  std::chrono::seconds retryAfterCap{std::chrono::seconds(60)};
  /// The wait before the first retry when the answer says none; doubled for each further one.
  std::chrono::milliseconds firstRetryDelay{500};
};

/// One push of a stream: its request, or the outcome it already has (a bad input line).
using PushJob = std::variant<PushRequest, SendOutcome>;

/// What the source of a stream had: a job, nothing yet (its input is to be waited for), or
/// nothing more.
enum class SourceState { job, waiting, ended };

/// Sends pushes through one connection pool.
/// Thread safety: none; one thread uses a sender at a time.
class PushSender {
 public:
  explicit PushSender(SenderOptions options);
  ~PushSender();
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;

  /// Sends the jobs `next` gives until it says `ended`, at most `concurrency` in flight; `done`
  /// gets every job's outcome, in the order `next` gave them. Input is taken only a bounded
  /// distance ahead of the outcomes given. `next` never blocks: when it says `waiting`, the
  /// sender drives its requests and asks again once `inputFd` is readable (or a while later).
  void run(const std::function<SourceState(PushJob&)>& next,
           const std::function<void(const SendOutcome&)>& done, int inputFd = -1);

  /// Sends one push and waits for its outcome.
  SendOutcome send(PushRequest request);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace norvo
