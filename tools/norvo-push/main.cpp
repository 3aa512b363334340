// norvo-push: what the main application and the sending server do around device keys and
// sealed notifications. This file only parses and dispatches; each command is in its own file.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "norvo/push/version.hpp"
#include "support.hpp"

#ifndef NORVO_KEYCHAIN_ACCESS_GROUP
#error "the build defines NORVO_KEYCHAIN_ACCESS_GROUP, the access group of the extension bundle"
#endif

namespace {

// One line for any parse failure; a word where a command belongs is named as such.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* deepest = &app;
  while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
  const bool groupOfCommands = !deepest->get_subcommands({}).empty();
  if (groupOfCommands &&
      (error.get_name() == "ExtrasError" || error.get_name() == "RequiredError")) {
    const std::vector<std::string> words = deepest->remaining();
    if (!words.empty()) return "unknown command \"" + words.front() + "\" (see --help)";
    if (deepest == &app) return "no command given (see --help)";
    return deepest->get_name() + " needs a command (see norvo-push " + deepest->get_name() +
           " --help)";
  }
  return std::string(error.what()) + " (see --help)";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvo::cli;

  GlobalOptions global{/*keychain=*/"", /*accessGroup=*/NORVO_KEYCHAIN_ACCESS_GROUP};
  CLI::App app{"Device keys, sealing, opening, actions and routes of Norvo push notifications.",
               "norvo-push"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "norvo-push " NORVO_PUSH_VERSION);
  app.add_option("--keychain", global.keychain,
                 "Keychain file (default: $NORVO_KEYCHAIN, else "
                 "$XDG_DATA_HOME/norvo/keychain.db, else ~/.local/share/norvo/keychain.db)");
  app.add_option("--access-group", global.accessGroup,
                 "Keychain access group of the device keys; empty for none")
      ->capture_default_str();

  std::vector<Command> commands = setupDevice(app, global);
  commands.push_back(setupSeal(app));
  commands.push_back(setupOpen(app, global));
  commands.push_back(setupAction(app, global));
  commands.push_back(setupRoute(app, global));
  commands.push_back(setupThreadId(app));
  commands.push_back(setupCategories(app));
  app.footer(helpFooter(
      "  norvo-push --keychain /tmp/demo.db device add --origin https://chat.example.com \\\n"
      "      --key-id k1 --generate --key-file k1.key\n"
      "  norvo-push seal --key-id k1 --key-file k1.key < message.json > payload.json\n"
      "  norvo-push --keychain /tmp/demo.db open --explain < payload.json\n\n"
      "Global options go before the command. Run norvo-push COMMAND --help for each command."));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return report({exitStatus::usage, usageMessage(app, error)});
  }
  for (const Command& command : commands)
    if (command.app->parsed()) return command.run();
  return report({exitStatus::usage, "no command given (see --help)"});
}
