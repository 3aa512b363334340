#pragma once

// The run's answer lines and its counters, behind one lock.

#include <cstddef>
#include <memory>
#include <mutex>

#include "detail/line_io.hpp"
#include "extension/payload_line.hpp"
#include "norvo/platform/extension.hpp"

namespace norvo::platform::detail {

/// Writes the answers of a run, in the order given, and counts what the run did. Answers
/// are gathered and written a batch at a time (see `AnswerWriter`).
///
/// Threads: the reading thread (one at a time: whoever holds the reading turn) writes
/// answers, counts and flushes; the watchdog flushes while a slow call holds the reading
/// thread; the thread that started the run reads the summary at the end. One lock guards the
/// output and the counters alike, so none of them needs to know who else is at work.
class Answers {
 public:
  /// Writes to `sink`, which it owns: a reading thread left in a call that never returns must
  /// still find it whole.
  explicit Answers(std::unique_ptr<ByteSink> sink);

  /// Adds one answer line and counts it (and whether it refuses its input line).
  void write(const Reply& reply);
  /// Writes what was gathered; false once writing has failed.
  bool flush();
  /// Whether writing has failed: nobody is left to answer.
  bool failed() const;

  void countServiceCall();
  void countExpiration();
  void countUndelivered();

  /// Answer lines written so far.
  std::size_t lines() const;
  /// The counters, and the errno of the write that failed (0 while writing works).
  ExtensionRunSummary summary() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<ByteSink> sink_;  // written only through `writer_`; its error read under mutex_
  AnswerWriter writer_;             // guarded by mutex_
  ExtensionRunSummary counts_;      // guarded by mutex_
};

}  // namespace norvo::platform::detail
