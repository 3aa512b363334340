// norvo-notify: the desktop host. Push payload lines in, desktop notifications through the
// session bus's notification server, the user's responses out. This file only parses options
// and wires the parts together.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "norvo/desktop/extension_host.hpp"
#include "norvo/desktop/notification_server.hpp"
#include "norvo/desktop/notify_host.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/push/keychain_key_store.hpp"

#ifndef NORVO_DEFAULT_BUNDLE
#error "the build defines NORVO_DEFAULT_BUNDLE, where the extension bundle is installed"
#endif

namespace {

using namespace norvo::desktop;

int fail(int status, const std::string& message) {
  std::cerr << "norvo-notify: " << message << '\n';
  return status;
}

// The access group the extension reads its device keys in: the bundle's own setting.
std::optional<std::string> accessGroup(const std::filesystem::path& bundle) {
  const auto info = norvo::platform::Bundle::withInfoPlist(bundle / "Contents" / "Info.plist");
  const auto value = info.objectForInfoDictionaryKey("NorvoKeychainAccessGroup");
  if (!value || value->string() == nullptr || value->string()->empty()) return std::nullopt;
  return *value->string();
}

// A FIFO is opened for reading and writing, so that senders may come and go without ending
// the input; anything else is read to its end.
int openInput(const std::string& path) {
  if (path.empty() || path == "-") return STDIN_FILENO;
  struct stat status {};
  const bool fifo = ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  return ::open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle = NORVO_DEFAULT_BUNDLE;
  std::string onResponse;
  std::string input;
  double timeBudget = 30.0;
  double memoryLimitMiB = 24.0;
  bool stay = false;
  CLI::App app{
      "Shows sealed Norvo pushes as desktop notifications and turns the user's "
      "responses into action requests and routes.",
      "norvo-notify"};
  app.add_option("--bundle", bundle, "The notification service extension bundle")
      ->capture_default_str();
  app.add_option("--on-response", onResponse,
                 "Run this command (with /bin/sh -c) for each answer, the answer's JSON line on "
                 "its standard input; default: write answers to standard output");
  app.add_option("--input", input,
                 "Read payload lines from this file or FIFO instead of standard input (a FIFO "
                 "is kept open, so senders may come and go)");
  app.add_option("--time-budget", timeBudget, "The extension's time budget per push, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--memory-limit", memoryLimitMiB,
                 "Resident memory the extension may use, in MiB; it is ended beyond it")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 65536.0));
  app.add_flag("--stay", stay,
               "Once the input ends, go on answering responses until every notification shown "
               "is closed or its server is gone");
  app.footer(
      "Input: one push payload (JSON) per line. Output: one JSON line per answer,\n"
      "{\"actionRequest\": {...}} or {\"route\": {...}}. Logs go to standard error.\n\n"
      "Exit status:\n"
      "  0  the input ended (with --stay: and every notification shown went)\n"
      "  2  usage error, or a bundle without a usable executable\n"
      "  3  no session bus (DBUS_SESSION_BUS_ADDRESS), or no notification server on it\n"
      "  4  the connection to the session bus was lost\n");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    return fail(hostExit::usage, std::string(error.what()) + " (see --help)");
  }
  // A child or a response command that goes away must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  const auto executable = bundleExecutable(bundle);
  if (!executable) return fail(hostExit::usage, executable.error());
  const int inputFd = openInput(input);
  if (inputFd < 0) return fail(hostExit::usage, "cannot open the input " + input);

  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    return fail(hostExit::noServer, "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");

  const norvo::platform::Logger logger("com.norvolabs.norvo.notify", "host");
  ExtensionLimits limits;
  limits.timeBudget = std::chrono::duration<double>(timeBudget);
  limits.memoryLimitBytes = static_cast<std::size_t>(memoryLimitMiB * 1024 * 1024);
  ExtensionHost extension(*executable, limits);
  const norvo::KeychainPushKeyStore store(accessGroup(bundle));
  NotifyHost host(extension, store, logger, onResponse, STDOUT_FILENO);
  host.stayAfterInput(stay);

  auto server = NotificationServer::connect(address, host.events());
  if (!server) return fail(hostExit::noServer, server.error());
  if (!(*server)->capabilities())
    return fail(hostExit::noServer,
                "no notification server on the session bus (nothing answers as "
                "org.freedesktop.Notifications)");
  return host.run(inputFd, **server);
}
