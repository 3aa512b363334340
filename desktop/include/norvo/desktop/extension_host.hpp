#pragma once

/// Hosting the notification service extension as the system does: the bundle's executable
/// runs as a child process that is kept for later pushes, limited in time and memory, and
/// replaced by a fresh one when it dies, hangs or grows too large.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/notifications.hpp"
#include "norvo/support/child_process.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/line_reader.hpp"

namespace norvo::desktop {

/// The executable a bundle's Contents/Info.plist names under CFBundleExecutable, in
/// Contents/MacOS. The name must be a plain file name: a property list cannot point the host
/// at a program outside the bundle. The error is one line naming what was wrong.
std::expected<std::filesystem::path, std::string> bundleExecutable(
    const std::filesystem::path& bundle);

/// The limits the system puts on an extension.
struct ExtensionLimits {
  /// The extension's own time budget per push, passed on as --time-budget.
  std::chrono::duration<double> timeBudget{30.0};
  /// How much longer than its budget the extension may take before it counts as hung: its
  /// runtime's own grace after the expiry call, and some slack.
  std::chrono::duration<double> grace{2.0};
  /// The resident memory the platform allows an extension: 24 MiB.
  std::size_t memoryLimitBytes = 24u << 20;
};

/// Why the extension gave no content for a push.
enum class ExtensionFailure {
  notStarted,       ///< the executable could not be started
  exited,           ///< it ended (crashed, or closed its output) before answering
  timedOut,         ///< payload not taken, or no answer, within the time budget and grace
  overMemoryLimit,  ///< its resident size went past the limit; it was ended
  badAnswer,        ///< it answered with an error or with something that is not a content
};

/// The case name, for logs: "notStarted", "exited", "timedOut", "overMemoryLimit", "badAnswer".
std::string_view name(ExtensionFailure failure) noexcept;

/// Runs the extension executable as a child process, one payload line in and one content line
/// out per push, and replaces the child after any failure.
/// Thread safety: none; one thread owns it. SIGPIPE must be ignored by the process.
class ExtensionHost {
 public:
  /// Something else to serve while the host waits for the child: called when `fd` is
  /// readable or `timeout` has passed (an absolute steady-clock instant; max for none).
  struct Waiting {
    int fd = -1;
    short events = 0;
    std::function<std::chrono::steady_clock::time_point()> deadline;
    std::function<void()> serve;
  };

  ExtensionHost(std::filesystem::path executable, ExtensionLimits limits);
  ExtensionHost(const ExtensionHost&) = delete;
  ExtensionHost& operator=(const ExtensionHost&) = delete;
  /// Ends the child, if one runs.
  ~ExtensionHost();

  /// Hands one payload line (without its line break) to the child and gives the content it
  /// delivered, or why it gave none. A child that stops reading costs the time budget, not
  /// more: the line goes in as its pipe takes it, and the bus is served meanwhile. The child is
  /// started first when none runs; after a failure it is ended, and the next push starts a fresh
  /// one.
  std::expected<platform::NotificationContent, ExtensionFailure> deliver(std::string_view payload,
                                                                         const Waiting& waiting);

  /// How many children were started so far.
  std::size_t childrenStarted() const noexcept { return started_; }
  /// The running child's process id, or -1.
  pid_t childPid() const noexcept { return child_ ? child_->pid() : -1; }

 private:
  bool startChild();
  void endChild();
  bool childAlive();
  std::size_t childResidentBytes() const;
  /// Writes `payload` to the child as its pipe takes it, then gives the child's next answer
  /// line, in `answers_` (valid until it is read from again); both within the time budget.
  std::expected<std::string_view, ExtensionFailure> awaitLine(std::string_view payload,
                                                              const Waiting& waiting);

  std::filesystem::path executable_;
  ExtensionLimits limits_;
  std::optional<support::ChildProcess> child_;
  support::FileDescriptor toChild_;
  support::FileDescriptor fromChild_;
  /// The child's answers, framed. They hold decrypted text: the reader wipes its memory.
  support::LineReader answers_;
  std::size_t started_ = 0;
};

}  // namespace norvo::desktop
