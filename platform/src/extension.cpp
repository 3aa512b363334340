#include "norvo/platform/extension.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "detail/line_io.hpp"
#include "extension/run.hpp"
#include "norvo/support/standard_streams.hpp"

namespace norvo::platform {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::string_view kProgram = "NorvoMacNotificationService";
constexpr std::string_view kUsage =
    "usage: NorvoMacNotificationService [--time-budget SECONDS] [--version]";
// How long the process waits at the end of input for service calls still running.
constexpr Seconds kDrainLimit{10.0};

ExtensionRunSummary runWith(std::unique_ptr<detail::ByteSource> input,
                            std::unique_ptr<detail::ByteSink> output,
                            const ExtensionOptions& options,
                            const NotificationServiceFactory& factory, Seconds drainLimit) {
  const auto run = std::make_shared<detail::Run>(options, factory, std::move(output));
  run->readAndWatch(std::move(input));
  return run->finish(drainLimit);
}

void report(std::string_view what, int error) {
  std::fprintf(stderr, "%.*s: %.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(what.size()), what.data(), std::strerror(error));
}

}  // namespace

void NotificationServiceExtension::didReceive(const NotificationRequest& request,
                                              ContentHandler contentHandler) {
  contentHandler(request.content);
}

void NotificationServiceExtension::serviceExtensionTimeWillExpire() {}

ExtensionRunSummary runExtension(std::istream& input, std::ostream& output,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory, Seconds drainLimit) {
  return runWith(detail::streamSource(input), detail::streamSink(output), options, factory,
                 drainLimit);
}

ExtensionRunSummary runExtension(int inputFileDescriptor, int outputFileDescriptor,
                                 const ExtensionOptions& options,
                                 const NotificationServiceFactory& factory, Seconds drainLimit) {
  return runWith(detail::fileSource(inputFileDescriptor), detail::fileSink(outputFileDescriptor),
                 options, factory, drainLimit);
}

int extensionMain(int argc, char** argv, NotificationServiceFactory factory,
                  ExtensionProgram program) {
  // No file opened later (a keychain, a property list) may take a standard stream's number.
  const auto [inputOpen, outputOpen] = support::occupyClosedStandardStreams();
  // A reader that went away shows as a failed write: of the log, whose line is dropped, or of
  // the answers, which ends the run. Never as a signal that ends the process and loses answers.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  auto options = parseExtensionArguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%.*s: %s (%.*s)\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 options.error().c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (options->version) {
    std::printf("%.*s%s%s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                program.version.empty() ? "" : " ", program.version.c_str());
    return 0;
  }
  if (options->help) {
    std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  if (!inputOpen || !outputOpen) {
    report(inputOpen ? "standard output is closed" : "standard input is closed", EBADF);
    return 1;
  }
  options->beforeWaitingForInput = std::move(program.beforeWaitingForInput);
  const ExtensionRunSummary summary =
      runExtension(STDIN_FILENO, STDOUT_FILENO, *options, factory, kDrainLimit);
  int status = 0;
  if (summary.outputError != 0) {
    report("writing standard output failed", summary.outputError);
    status = 1;
  } else if (summary.inputError != 0) {
    report("reading standard input failed; every line read before was answered",
           summary.inputError);
    status = 1;
  }
  // Every answer is written; a service call that never returns must not keep the process
  // alive, and ending normally would tear down what that call may still use.
  if (summary.stillRunning > 0) std::_Exit(status);
  return status;
}

}  // namespace norvo::platform
