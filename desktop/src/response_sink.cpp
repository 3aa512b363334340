#include "norvo/desktop/response_sink.hpp"

#include <optional>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::desktop {

std::string_view name(SinkFailure failure) noexcept {
  switch (failure) {
    case SinkFailure::outputClosed:
      return "outputClosed";
    case SinkFailure::commandNotStarted:
      return "commandNotStarted";
    case SinkFailure::commandClosedInput:
      return "commandClosedInput";
  }
  return "unknown";
}

std::expected<void, SinkFailure> ResponseSink::write(std::string_view line) {
  if (!command_.empty()) return runCommand(line);
  if (!support::writeAll(outputFd_, line)) return std::unexpected(SinkFailure::outputClosed);
  return {};
}

std::expected<void, SinkFailure> ResponseSink::runCommand(std::string_view line) {
  auto pipe = support::makePipe();
  if (!pipe) return std::unexpected(SinkFailure::commandNotStarted);
  support::ChildOptions options;
  options.arguments = {"/bin/sh", "-c", command_};
  options.standardInput = pipe->readEnd.get();
  auto command = support::ChildProcess::start(options);
  pipe->readEnd.reset();
  if (!command) return std::unexpected(SinkFailure::commandNotStarted);
  // One line fits the pipe's buffer, so this does not wait for the command to read it.
  const bool written = support::writeAll(pipe->writeEnd.get(), line).has_value();
  pipe->writeEnd.reset();
  commands_.push_back(std::move(*command));
  if (!written) return std::unexpected(SinkFailure::commandClosedInput);
  return {};
}

std::size_t ResponseSink::reap(bool wait) {
  std::size_t failed = 0;
  std::erase_if(commands_, [&](support::ChildProcess& command) {
    const std::optional<support::ChildStatus> status = wait ? command.wait() : command.tryWait();
    if (!status) return false;
    // One that could not be waited for (someone else reaped it) is gone, not failed.
    if (status->signal || (status->exitCode && *status->exitCode != 0)) ++failed;
    return true;
  });
  return failed;
}

}  // namespace norvo::desktop
