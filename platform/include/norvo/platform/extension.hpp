#pragma once

/// The extension runtime: reads push payloads, builds notification contents the way the
/// system does, hands each to a fresh service with a time budget, and writes the delivered
/// contents.

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "norvo/platform/extension_options.hpp"
#include "norvo/platform/notifications.hpp"
#include "norvo/platform/payload_content.hpp"

namespace norvo::platform {

/// One notification as the system hands it to a service.
struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
};

/// The base of a notification service. The runtime makes one instance per request, calls
/// `didReceive` on its reading thread (never the thread that started the run) and, when the
/// time budget runs out before delivery, `serviceExtensionTimeWillExpire` on another thread,
/// possibly while `didReceive` still runs.
class NotificationServiceExtension {
 public:
  /// Takes the content to show. Only its first call counts; later calls are ignored.
  /// May be called from any thread, also after `didReceive` has returned.
  using ContentHandler = std::function<void(NotificationContent)>;

  virtual ~NotificationServiceExtension() = default;

  /// Called once per request. The default delivers the content unchanged.
  virtual void didReceive(const NotificationRequest& request, ContentHandler contentHandler);

  /// Called when the time budget runs out before delivery. The default does nothing.
  virtual void serviceExtensionTimeWillExpire();
};

/// Makes the service for one request; the principal class's initialiser.
using NotificationServiceFactory = std::function<std::unique_ptr<NotificationServiceExtension>()>;

/// What one run did, for the caller's exit status and for tests.
struct ExtensionRunSummary {
  std::size_t lines = 0;         ///< input lines answered
  std::size_t errorLines = 0;    ///< of those, answered with {"error": ...}
  std::size_t serviceCalls = 0;  ///< services made (mutable content)
  std::size_t expirations = 0;   ///< deadlines that fired before delivery
  std::size_t undelivered = 0;   ///< services that never delivered: the original was shown
  std::size_t stillRunning = 0;  ///< service calls still running when the run returned
  int inputError = 0;   ///< errno of the read error that ended the input; 0: it simply ended
  int outputError = 0;  ///< errno of the write that failed, ending the run; 0: all written
};

/// Answers every line of `input` on `output`, in order, one line each: the delivered
/// content's JSON form, or {"error": "..."} for a line that is empty, longer than
/// `maxPayloadLineBytes` (the newline not counted), not JSON, or not a JSON object. Bad lines never
/// stop the run. `output` is flushed whenever the run is about to wait for input, and at the end:
/// every answer is out before the run waits for the next line. Answers are written whole lines at a
/// time and never cut.
///
/// A read error ends the input as its end would, after every line read before it has been
/// answered (`ExtensionRunSummary::inputError`). A write error ends the run: nobody is left
/// to answer, so no further line is read (`ExtensionRunSummary::outputError`). A stream that
/// throws from its buffer or fails counts as such an error (EIO).
///
/// Per request: a payload without mutable content is answered with its content untouched
/// and no service is made. Otherwise a fresh service gets the request on the reading thread,
/// watched by the thread that called this function; the first content handed to its handler
/// is written. When the time budget runs out first, `serviceExtensionTimeWillExpire` is called
/// on another thread and the service gets `expiryGrace` more to deliver. A service that still
/// has not delivered then, or whose `didReceive` throws, or a factory that gives no service,
/// gets the original content written, as the system shows the notification as it arrived.
/// Later handler calls are ignored. A call that overruns (past the grace, or delivered but
/// slow to return) holds up nothing: its answer is written and the reading goes on on another
/// thread while the call ends on its own.
///
/// At the end of input the run waits up to `drainLimit` for service calls still running, so
/// that their work (log lines among it) finishes; calls still running after that are left to
/// the process (see `ExtensionRunSummary::stillRunning`). The run works on copies of `options`
/// and `factory`: a call left running may still use them after this function has returned.
ExtensionRunSummary runExtension(std::istream& input, std::ostream& output,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory,
                                 std::chrono::duration<double> drainLimit);

/// The same over file descriptors (not closed by the run), blocking or not: an interrupted
/// read or write is repeated, and one that would block waits until the descriptor is ready,
/// so a non-blocking pipe or socket loses no line and cuts no answer.
ExtensionRunSummary runExtension(int inputFileDescriptor, int outputFileDescriptor,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory,
                                 std::chrono::duration<double> drainLimit);

/// What the program that embeds the runtime tells it about itself; none of it comes from the
/// command line.
struct ExtensionProgram {
  /// Printed by `--version` after the program's name.
  std::string version;
  /// Becomes `ExtensionOptions::beforeWaitingForInput`.
  std::function<void()> beforeWaitingForInput;
};

/// The process entry's only call. Usage: `[--time-budget SECONDS] [--version]`; standard input
/// holds one push payload per line, standard output gets one JSON line per input line.
/// `--help` prints the usage, `--version` the program's name and `program.version`, each on
/// standard output; the process then ends with status 0 without reading.
/// Exit status: 0 when the input was read to its end (bad lines included), 2 for a usage
/// error (one line on standard error), 1 when reading or writing failed or standard input
/// or output was closed (one line on standard error saying which and why). A reader of
/// standard output or standard error that goes away never ends the process by a signal: a
/// log line that cannot be written is dropped, and answers that cannot be written end the run.
/// Service calls still running 10 seconds after the end of input are abandoned: the process
/// ends without waiting for them, as every content was already written.
int extensionMain(int argc, char** argv, NotificationServiceFactory factory,
                  ExtensionProgram program = {});

}  // namespace norvo::platform
