#pragma once

/// SIGTERM and SIGINT as something a poll loop can wait for: a host that serves the push
/// distributor runs until it is told to stop, and then ends as its input ending would.

#include <expected>
#include <string>

#include "norvo/support/file_descriptor.hpp"

namespace norvo::desktop {

/// While it lives, SIGTERM and SIGINT write a byte to a pipe whose read end `fd` gives, instead
/// of ending the process. One per process. Children get the default actions back when they
/// start a program (handlers do not survive exec); the pipe's ends are closed on exec.
/// Thread safety: create and destroy on the main thread.
class StopSignals {
 public:
  /// Installs the handlers; the error is one line.
  static std::expected<StopSignals, std::string> install();
  StopSignals(StopSignals&& other) noexcept = default;
  StopSignals& operator=(StopSignals&&) = delete;
  /// Puts the default actions back.
  ~StopSignals();

  /// Readable once a stop signal came.
  int fd() const noexcept { return pipe_.readEnd.get(); }

 private:
  explicit StopSignals(support::Pipe pipe) : pipe_(std::move(pipe)) {}
  support::Pipe pipe_;
};

}  // namespace norvo::desktop
