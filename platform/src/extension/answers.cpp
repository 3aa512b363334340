#include "extension/answers.hpp"

#include <utility>

namespace norvo::platform::detail {

Answers::Answers(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)), writer_(*sink_) {}

void Answers::write(const Reply& reply) {
  std::lock_guard guard(mutex_);
  if (reply.isError) ++counts_.errorLines;
  ++counts_.lines;
  writer_.line(reply.text);
}

bool Answers::flush() {
  std::lock_guard guard(mutex_);
  return writer_.flush();
}

bool Answers::failed() const {
  std::lock_guard guard(mutex_);
  return writer_.failed();
}

void Answers::countServiceCall() {
  std::lock_guard guard(mutex_);
  ++counts_.serviceCalls;
}

void Answers::countExpiration() {
  std::lock_guard guard(mutex_);
  ++counts_.expirations;
}

void Answers::countUndelivered() {
  std::lock_guard guard(mutex_);
  ++counts_.undelivered;
}

std::size_t Answers::lines() const {
  std::lock_guard guard(mutex_);
  return counts_.lines;
}

ExtensionRunSummary Answers::summary() const {
  std::lock_guard guard(mutex_);
  ExtensionRunSummary summary = counts_;
  summary.outputError = sink_->error();
  return summary;
}

}  // namespace norvo::platform::detail
