// norvo-push: what the main application and the sending server do around device keys and
// sealed notifications. This file only parses and dispatches; each command is in its own file.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "help_formatter.hpp"
#include "norvo/push/version.hpp"
#include "norvo/support/nearest_word.hpp"
#include "support.hpp"

#ifndef NORVO_KEYCHAIN_ACCESS_GROUP
#error "the build defines NORVO_KEYCHAIN_ACCESS_GROUP, the access group of the extension bundle"
#endif

namespace {

// The command that was being parsed: the last subcommand named on the line.
const CLI::App& deepestCommand(const CLI::App& app) {
  const CLI::App* deepest = &app;
  while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
  return *deepest;
}

// "norvo-push device add": the command as typed.
std::string commandPath(const CLI::App& command) {
  std::string path;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent())
    path.insert(0, (app->get_parent() != nullptr ? " " : "") + app->get_name());
  return path;
}

// "--name" for every long name of an option of `command` and of the commands above it (whose
// options may be given anywhere after them); with `withValue`, only options that take one.
std::vector<std::string> longOptionNames(const CLI::App& command, bool withValue) {
  std::vector<std::string> names;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent())
    for (const CLI::Option* option : app->get_options()) {
      if (withValue && option->get_items_expected_max() == 0) continue;
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  return names;
}

// Every option of every command, for telling "--name=" with an empty value from a flag.
void collectValueOptions(const CLI::App& app, std::vector<std::string>& names) {
  for (const CLI::Option* option : app.get_options())
    if (option->get_items_expected_max() > 0)
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  for (const CLI::App* sub : app.get_subcommands({})) collectValueOptions(*sub, names);
}

// "unknown option --key-idd for seal; did you mean --key-id?", for the first word that
// looks like an option and that no command took; empty when there is none.
std::string unknownOptionMessage(const CLI::App& app) {
  const std::vector<std::string> left = app.remaining(/*recurse=*/true);
  // Words after "--" are no options, known or not.
  const auto end = std::find(left.begin(), left.end(), "--");
  const auto unknown = std::find_if(left.begin(), end, [](const std::string& word) {
    return word.size() > 1 && word.front() == '-';
  });
  if (unknown == end) return {};
  const std::string given = unknown->substr(0, unknown->find('='));
  const CLI::App& command = deepestCommand(app);
  const std::string commandName = commandPath(command);
  std::string message = "unknown option " + given + " for " + commandName;

  if (const auto closest =
          norvo::support::nearestWord(given, longOptionNames(command, /*withValue=*/false)))
    return message + "; did you mean " + *closest + "?";
  return message + " (see " + commandName + " --help)";
}

// "unknown command "sael"; did you mean "seal"?", naming the group of commands below the tool.
std::string unknownCommandMessage(const CLI::App& group, const std::string& given) {
  const std::string where =
      group.get_parent() != nullptr ? " for " + commandPath(group) : std::string();
  std::vector<std::string> names;
  for (const CLI::App* command : group.get_subcommands({})) names.push_back(command->get_name());
  std::string message = "unknown command \"" + given + "\"" + where;
  if (const auto closest = norvo::support::nearestWord(given, names))
    return message + "; did you mean \"" + *closest + "\"?";
  return message + " (see " + (where.empty() ? "" : commandPath(group) + " ") + "--help)";
}

// Words on the command line that no option or operand of their command took, per command.
using StrayArguments = std::map<const CLI::App*, std::vector<std::string>>;

// After "--" nothing is an option. The parser hands a "--" for which its command has no
// operand left to the command above, which would read what follows as options again; a hidden
// operand list on every command that runs keeps the "--" and what follows with that command.
void catchStrayArguments(CLI::App& app, StrayArguments& strays) {
  const std::vector<CLI::App*> subcommands = app.get_subcommands({});
  if (subcommands.empty() && app.get_parent() != nullptr)
    app.add_option("stray-arguments", strays[&app])->group("");
  for (CLI::App* sub : subcommands) catchStrayArguments(*sub, strays);
}

// "unexpected argument "x" for norvo-push device list", for the first word the command that
// was parsed left over; empty when there is none.
std::string strayArgumentMessage(const CLI::App& app, const StrayArguments& strays) {
  const CLI::App& command = deepestCommand(app);
  const auto found = strays.find(&command);
  if (found == strays.end() || found->second.empty()) return {};
  return "unexpected argument \"" + found->second.front() + "\" for " + commandPath(command) +
         " (see " + commandPath(command) + " --help)";
}

// One line for any parse failure: an unknown option first, since a misspelt required option
// otherwise reads as a missing one (and its value as a word left over); then a word left
// over, since one after "--" that looks like an option would otherwise read as a missing one
// too; a word where a command belongs is named as such.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error,
                         const StrayArguments& strays) {
  if (std::string unknown = unknownOptionMessage(app); !unknown.empty()) return unknown;
  if (std::string stray = strayArgumentMessage(app, strays); !stray.empty()) return stray;
  const CLI::App& deepest = deepestCommand(app);
  const bool groupOfCommands = !deepest.get_subcommands({}).empty();
  if (groupOfCommands &&
      (error.get_name() == "ExtrasError" || error.get_name() == "RequiredError")) {
    // A word no command took falls through to the tool itself, so look at every level.
    const std::vector<std::string> words = app.remaining(/*recurse=*/true);
    if (!words.empty()) return unknownCommandMessage(deepest, words.front());
    if (&deepest == &app) return "no command given (see --help)";
    return deepest.get_name() + " needs a command (see " + commandPath(deepest) + " --help)";
  }
  return std::string(error.what()) + " (see --help)";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvo::cli;

  GlobalOptions global{/*keychain=*/"", /*accessGroup=*/NORVO_KEYCHAIN_ACCESS_GROUP};
  CLI::App app{"Device keys, sealing, opening, actions and routes of Norvo push notifications.",
               "norvo-push"};
  // Set before the commands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(1);
  app.set_version_flag("--version", "norvo-push " NORVO_PUSH_VERSION);
  // Global options may come before or after the command: an option a command does not know
  // falls through to the one above it. Commands added later inherit this.
  app.fallthrough();
  CLI::Option* keychainOption =
      app.add_option("--keychain", global.keychain,
                     "Keychain file (default: $NORVO_KEYCHAIN, else "
                     "$XDG_DATA_HOME/norvo/keychain.db, else ~/.local/share/norvo/keychain.db)");
  app.add_option("--access-group", global.accessGroup,
                 "Keychain access group of the device keys; empty for none")
      ->capture_default_str();
  app.add_option("--store", global.store,
                 "Where device keys are kept: keychain (the keychain file) or secret-service "
                 "(the desktop's keyring, through the Secret Service on the session bus)")
      ->capture_default_str()
      ->check(CLI::IsMember({"keychain", "secret-service"}));
  app.add_flag("--unlock", global.unlock,
               "Let the keyring ask for its password when it is locked (without it, a locked "
               "keyring is an error and nothing prompts)");

  std::vector<Command> commands = setupDevice(app, global);
  commands.push_back(setupSeal(app));
  commands.push_back(setupOpen(app, global));
  commands.push_back(setupAction(app, global));
  commands.push_back(setupRoute(app, global));
  commands.push_back(setupThreadId(app));
  commands.push_back(setupCategories(app));
  for (Command& command : setupVapid(app)) commands.push_back(std::move(command));
  commands.push_back(setupSend(app));
  // The man page is made from this help: exit statuses first, then the examples under the
  // heading its maker takes verbatim, one command a line after "$ ".
  app.footer(
      "Global options go before or after the command. Run norvo-push COMMAND --help for each "
      "command.\n\n" +
      exitStatusHelp(kEveryExitStatus) +
      "\nExamples:\n"
      "  $ export NORVO_KEYCHAIN=/tmp/demo.db\n"
      "  $ norvo-push device add --origin https://chat.example.com --key-id k1 --generate "
      "--key-file k1.key\n"
      "  $ norvo-push seal --key-id k1 --key-file k1.key < message.json > payload.json\n"
      "  $ norvo-push open --explain < payload.json\n"
      "  $ norvo-push seal --key-id k1 --key-file k1.key < message.json | norvo-push send "
      "--subscription device.json --vapid-key-file vapid.pem --subject mailto:ops@example.com");

  StrayArguments strays;
  catchStrayArguments(app, strays);
  std::vector<std::string> valueOptions;
  collectValueOptions(app, valueOptions);
  std::vector<std::string> args =
      splitEmptyValues(std::vector<std::string>(argv + 1, argv + argc), valueOptions);
  std::reverse(args.begin(), args.end());  // the parser takes its arguments last first
  try {
    app.parse(std::move(args));
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return report({exitStatus::usage, usageMessage(app, error, strays)});
  }
  if (std::string stray = strayArgumentMessage(app, strays); !stray.empty())
    return report({exitStatus::usage, std::move(stray)});
  // An empty path would quietly mean the default keychain: the user named none.
  if (keychainOption->count() > 0 && global.keychain.empty())
    return report(
        {exitStatus::usage, "--keychain needs a file name; leave the option out for the default"});
  for (const Command& command : commands)
    if (command.app->parsed()) return command.run();
  return report({exitStatus::usage, "no command given (see --help)"});
}
