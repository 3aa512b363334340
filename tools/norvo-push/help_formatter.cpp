#include "help_formatter.hpp"

#include <vector>

namespace norvo::cli {

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
  // The parser ends a group of options with a blank line when a hidden group follows it.
  for (auto at = help.find("\n\n\n"); at != std::string::npos; at = help.find("\n\n\n", at))
    help.erase(at, 1);
  return help;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = CLI::Formatter::make_usage(app, std::move(name));
  const std::vector<const CLI::Option*> hidden = app->get_options([](const CLI::Option* option) {
    return option->get_positional() && option->get_group().empty();
  });
  for (const CLI::Option* option : hidden) {
    const std::string shown = " " + make_option_usage(option);
    if (const auto at = usage.find(shown); at != std::string::npos) usage.erase(at, shown.size());
  }
  return usage;
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const {
  std::string help;
  if (app->get_parent() != nullptr) {
    const CLI::App* tool = app;
    while (tool->get_parent() != nullptr) tool = tool->get_parent();
    const std::vector<const CLI::Option*> global =
        tool->get_options([tool](const CLI::Option* option) {
          return option->nonpositional() && option != tool->get_help_ptr() &&
                 option != tool->get_version_ptr();
        });
    if (!global.empty())
      help += make_group("Global options (before or after the command)", false, global);
  }
  return help + CLI::Formatter::make_subcommands(app, mode);
}

}  // namespace norvo::cli
