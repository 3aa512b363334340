#pragma once

// The commands of norvo-push: each has a setup function (its options and help) and a run
// function, in its own file. main.cpp only parses and dispatches.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace norvo::cli {

/// Options given before the command, shared by every command.
struct GlobalOptions {
  /// Keychain file; empty means the default path ($NORVO_KEYCHAIN, then the XDG path).
  std::string keychain;
  /// Keychain access group; empty means none.
  std::string accessGroup;
  /// The store of device keys: "keychain" (the file) or "secret-service" (the keyring).
  std::string store = "keychain";
  /// Whether the keyring may ask the user to unlock it.
  bool unlock = false;
};

/// A command registered on the parser: run it when its subcommand was parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Each setup adds one subcommand (device adds a group of five) to `parent`; the run
// functions read `global` only after parsing has finished.
std::vector<Command> setupDevice(CLI::App& parent, const GlobalOptions& global);
/// `device subscription`, added to the device group by `setupDevice`.
Command setupDeviceSubscription(CLI::App& device, const GlobalOptions& global);
/// `device migrate`, added to the device group `device`.
Command setupDeviceMigrate(CLI::App& device, const GlobalOptions& global);
Command setupSeal(CLI::App& parent);
Command setupOpen(CLI::App& parent, const GlobalOptions& global);
Command setupAction(CLI::App& parent, const GlobalOptions& global);
Command setupRoute(CLI::App& parent, const GlobalOptions& global);
Command setupThreadId(CLI::App& parent);
Command setupCategories(CLI::App& parent);
std::vector<Command> setupVapid(CLI::App& parent);
Command setupSend(CLI::App& parent);

}  // namespace norvo::cli
