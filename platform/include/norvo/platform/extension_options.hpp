#pragma once

/// The extension runtime's settings, and how its command line gives them.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace norvo::platform {

/// Settings of one run: from the command line, and from the program that embeds the runtime.
struct ExtensionOptions {
  static constexpr std::chrono::duration<double> defaultTimeBudget{30.0};
  /// Longest accepted budget; it keeps deadlines far from clock overflow.
  static constexpr std::chrono::duration<double> maxTimeBudget{86400.0};

  /// How long a service has to deliver, from the moment its request is handed over.
  std::chrono::duration<double> timeBudget = defaultTimeBudget;
  /// How long a service may still take to deliver once `serviceExtensionTimeWillExpire` was
  /// called; not a command-line setting.
  std::chrono::duration<double> expiryGrace{1.0};
  /// Runs on the reading thread whenever the run is about to wait for input, once the answers
  /// so far are out: the program lets go there of what it need not hold while nothing happens
  /// (open files, connections). An exception from it is ignored. Not a command-line setting;
  /// none by default.
  std::function<void()> beforeWaitingForInput;
  /// `--help` was given: print the usage and do nothing else.
  bool help = false;
  /// `--version` was given: print the program's version and do nothing else.
  bool version = false;
};

/// Reads the arguments after the program name: `--time-budget SECONDS` (also
/// `--time-budget=SECONDS`), a decimal number above 0 and at most `maxTimeBudget`, fractions
/// allowed; `--help` (also `-h`); `--version`, which asks for the version alone wherever it
/// stands, so the other arguments are not read. The error is one line saying what was wrong.
std::expected<ExtensionOptions, std::string> parseExtensionArguments(int argc, char** argv);

}  // namespace norvo::platform
