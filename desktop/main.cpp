// norvo-notify: the desktop host. Push payload lines in, desktop notifications through the
// session bus's notification server, the user's responses out. This file only parses options
// and wires the parts together.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvo/desktop/bundle_location.hpp"
#include "norvo/desktop/distributor_choice.hpp"
#include "norvo/desktop/extension_host.hpp"
#include "norvo/desktop/keychain_watch.hpp"
#include "norvo/desktop/notification_server.hpp"
#include "norvo/desktop/notify_host.hpp"
#include "norvo/desktop/payload_input.hpp"
#include "norvo/desktop/stop_signals.hpp"
#include "norvo/desktop/stored_devices.hpp"
#include "norvo/desktop/unifiedpush_connector.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/log.hpp"
#include "norvo/push/key_store_maker.hpp"
#include "norvo/push/key_store_setting.hpp"
#include "norvo/push/version.hpp"
#include "norvo/support/nearest_word.hpp"
#include "norvo/support/standard_streams.hpp"

#ifndef NORVO_DEFAULT_BUNDLE_FROM_BINDIR
#error "the build defines NORVO_DEFAULT_BUNDLE_FROM_BINDIR, the installed bundle's path from bin"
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

// The store the extension reads too, and the watch its failures are told to.
struct HostKeyStore {
  KeychainWatch watch;
  std::unique_ptr<norvo::PushKeyStoring> store;
  StoredDevices devices;  ///< every device of the same store, for the connector
};

// The store the extension's bundle chooses in its Info.plist (NorvoKeyStore), in the same
// access group. Never one that prompts: the host has no window to ask in. A setting that
// names no store is an error, not the default: the keys may well be in the store it meant.
std::expected<HostKeyStore, std::string> extensionKeyStore(const std::filesystem::path& bundle) {
  const auto info = norvo::platform::Bundle::withInfoPlist(bundle / "Contents" / "Info.plist");
  const auto choice = norvo::keyStoreChoice(info);
  if (!choice) return std::unexpected(norvo::keyStoreSettingWords(info, choice.error()));
  const bool keychain = *choice == norvo::KeyStoreChoice::keychain;
  KeychainWatch watch(keychain ? norvo::platform::defaultKeychainPath() : std::filesystem::path());
  auto store = norvo::makeKeyStore({.choice = *choice,
                                    .accessGroup = accessGroup(bundle),
                                    .onKeychainFailure = watch.observer(),
                                    .keychainBusyTimeout = KeychainWatch::busyTimeout,
                                    .onSecretServiceFailure = watch.secretServiceObserver()});
  const auto group = accessGroup(bundle);
  StoredDevices devices = keychain ? keychainDevices(norvo::platform::defaultKeychainPath(), group,
                                                     watch.observer(), KeychainWatch::busyTimeout)
                                   : keyringDevices(group);
  return HostKeyStore{std::move(watch), std::move(store), std::move(devices)};
}

// Range checks let NaN through (every comparison with it is false), and a NaN or infinite
// budget or limit would make every wait end at once or never.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
      double value = 0;
      if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value))
        return "needs a finite number, not " + text;
      return {};
    },
    "", "finite");

// "unknown option --on-responce; did you mean --on-response?", for the first word that looks
// like an option and that no option took; empty when there is none.
std::string unknownOptionMessage(const CLI::App& app) {
  const std::vector<std::string> left = app.remaining();
  const auto unknown = std::find_if(left.begin(), left.end(), [](const std::string& word) {
    return word.size() > 1 && word.front() == '-';
  });
  if (unknown == left.end()) return {};
  const std::string given = unknown->substr(0, unknown->find('='));
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
  const std::string message = "unknown option " + given;
  if (const auto nearest = norvo::support::nearestWord(given, known))
    return message + "; did you mean " + *nearest + "?";
  return message + " (see --help)";
}

// --- Receiving through the desktop's push distributor (--unifiedpush) ---------------------

struct UnifiedPushOptions {
  bool enabled = false;
  ConnectorSettings connector;
};

void addUnifiedPushOptions(CLI::App& app, UnifiedPushOptions& options) {
  CLI::Option* enabled = app.add_flag(
      "--unifiedpush", options.enabled,
      "Also receive pushes through the desktop's push distributor: register each device in the "
      "keychain with it and show what it hands over; go on after the input ends, until SIGTERM "
      "or SIGINT");
  app.add_option("--distributor", options.connector.distributor,
                 "The push distributor's full bus name, such as "
                 "org.unifiedpush.Distributor.example; by default the one on the session bus")
      ->needs(enabled)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (isDistributorName(text)) return {};
            return "needs a distributor's full bus name (org.unifiedpush.Distributor.NAME), "
                   "not " +
                   text;
          },
          "BUS NAME", "distributor name"));
  app.add_option("--connector-name", options.connector.busName,
                 "The bus name norvo-notify owns for the push distributor")
      ->capture_default_str()
      ->needs(enabled)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (isWellKnownBusName(text)) return {};
            return "needs a well-known bus name (such as com.example.App), not " + text;
          },
          "BUS NAME", "bus name"));
}

// Serves the connector on the server's connection, then runs the host; the connector and the
// stop signals end before the connection does.
int runWithUnifiedPush(NotifyHost& host, PayloadInput& payloads, NotificationServer& server,
                       const UnifiedPushOptions& options, const std::optional<std::string>& group,
                       KeychainWatch& keychain, StoredDevices devices) {
  auto stop = StopSignals::install();
  if (!stop) return fail(hostExit::nameTaken, stop.error());
  auto connector = UnifiedPushConnector::start(
      server.connection(), options.connector, group, norvo::platform::defaultKeychainPath(),
      keychain.observer(), KeychainWatch::busyTimeout, std::move(devices));
  if (!connector) return fail(hostExit::nameTaken, connector.error());
  host.receiveFrom(**connector, stop->fd());
  return host.run(payloads, server);
}

}  // namespace

int main(int argc, char** argv) {
  // First, before anything is opened: a file that took a standard stream's number would be
  // written answers, or read as input.
  norvo::support::occupyClosedStandardStreams();
  std::string bundle = defaultBundle(NORVO_DEFAULT_BUNDLE_FROM_BINDIR).string();
  std::string onResponse;
  std::string input;
  double timeBudget = 30.0;
  double memoryLimitMiB = 24.0;
  CommandLimits commandLimits;
  double responseTimeLimit = commandLimits.timeLimit.count();
  bool stay = false;
  CLI::App app{
      "Shows sealed Norvo pushes as desktop notifications and turns the user's "
      "responses into action requests and routes.",
      "norvo-notify"};
  app.set_version_flag("--version", "norvo-notify " NORVO_PUSH_VERSION);
  app.add_option("--bundle", bundle,
                 "The notification service extension bundle; by default the one installed "
                 "with norvo-notify, " NORVO_DEFAULT_BUNDLE_FROM_BINDIR
                 " from the folder norvo-notify is in");
  app.add_option("--on-response", onResponse,
                 "Run this command (with /bin/sh -c) for each answer, the answer's JSON line on "
                 "its standard input; default: write answers to standard output. An answer "
                 "counts as delivered when the command exits with status 0");
  app.add_option("--response-time-limit", responseTimeLimit,
                 "Seconds one run of the response command may take; past it the run is ended "
                 "with its process group, and logged")
      ->capture_default_str()
      ->check(kFinite)
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--response-concurrency", commandLimits.maxRunning,
                 "Runs of the response command at once; further answers wait their turn, in "
                 "order")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
  app.add_option("--input", input,
                 "Read payload lines from this file or FIFO instead of standard input (a FIFO "
                 "serves senders that come and go; a line a sender leaves unfinished is dropped)");
  app.add_option("--time-budget", timeBudget, "The extension's time budget per push, in seconds")
      ->capture_default_str()
      ->check(kFinite)
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--memory-limit", memoryLimitMiB,
                 "Resident memory the extension may use, in MiB; it is ended beyond it")
      ->capture_default_str()
      ->check(kFinite)
      ->check(CLI::Range(1.0, 65536.0));
  UnifiedPushOptions unifiedPush;
  addUnifiedPushOptions(app, unifiedPush);
  app.add_flag("--stay", stay,
               "Once the input ends, go on answering responses until every notification shown "
               "is closed or its server is gone");
  // The man page is made from this help: exit statuses first, then the examples under the
  // heading its maker takes verbatim, one command a line after "$ ".
  app.footer(
      "Input: one push payload (JSON) per line. Output: one JSON line per answer,\n"
      "{\"actionRequest\": {...}} or {\"route\": {...}}; with --unifiedpush also\n"
      "{\"pushSubscription\": {...}}, {\"pushUnsubscribed\": {...}} and\n"
      "{\"pushRegistrationFailed\": {...}}. Logs go to standard error.\n\n"
      "Exit status:\n"
      "  0  the input ended (with --stay: and every notification shown went), or --help,\n"
      "     --version\n"
      "  2  usage error (unknown option, a number out of range), or a bundle without a\n"
      "     usable executable or whose NorvoKeyStore names no key store\n"
      "  3  no session bus (DBUS_SESSION_BUS_ADDRESS), or no notification server on it\n"
      "  4  the connection to the session bus was lost\n"
      "  5  --unifiedpush: the application's bus name is taken (another norvo-notify runs)\n\n"
      "Examples:\n"
      "  $ norvo-push seal --key-id k1 --key-file k1.key < message.json | norvo-notify\n"
      "  $ norvo-notify --input \"$XDG_RUNTIME_DIR/norvo-notify.pushes\" --on-response "
      "'cat >> \"$HOME/answers.jsonl\"'\n"
      "  $ norvo-notify --unifiedpush --on-response 'cat >> \"$HOME/answers.jsonl\"' "
      "< /dev/null");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    if (std::string unknown = unknownOptionMessage(app); !unknown.empty())
      return fail(hostExit::usage, unknown);
    return fail(hostExit::usage, std::string(error.what()) + " (see --help)");
  }
  commandLimits.timeLimit = std::chrono::duration<double>(responseTimeLimit);
  // A child or a response command that goes away must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  const auto executable = bundleExecutable(bundle);
  if (!executable) return fail(hostExit::usage, executable.error());
  auto keyStore = extensionKeyStore(bundle);
  if (!keyStore) return fail(hostExit::usage, keyStore.error());
  auto payloads = PayloadInput::open(input);
  if (!payloads) return fail(hostExit::usage, payloads.error());

  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    return fail(hostExit::noServer, "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");

  const norvo::platform::Logger logger("com.norvolabs.norvo.notify", "host");
  ExtensionLimits limits;
  limits.timeBudget = std::chrono::duration<double>(timeBudget);
  limits.memoryLimitBytes = static_cast<std::size_t>(memoryLimitMiB * 1024 * 1024);
  ExtensionHost extension(*executable, limits);
  NotifyHost host(extension, *keyStore->store, keyStore->watch, logger, onResponse, STDOUT_FILENO,
                  commandLimits);
  host.stayAfterInput(stay);

  auto server = NotificationServer::connect(address, host.events());
  if (!server) return fail(hostExit::noServer, server.error());
  if (!(*server)->capabilities())
    return fail(hostExit::noServer,
                "no notification server on the session bus (nothing answers as "
                "org.freedesktop.Notifications)");
  if (unifiedPush.enabled)
    return runWithUnifiedPush(host, *payloads, **server, unifiedPush, accessGroup(bundle),
                              keyStore->watch, std::move(keyStore->devices));
  return host.run(*payloads, **server);
}
