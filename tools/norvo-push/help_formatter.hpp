#pragma once

// How norvo-push writes --help: as the parser does, and a command's help also lists the
// tool's global options, which may be given after the command too.

#include <CLI/CLI.hpp>
#include <string>

namespace norvo::cli {

/// The parser's help layout, with two changes: below a command's own options come the
/// global options of the tool (all but --help and --version), and operand lists hidden
/// from help (group "") are left out of the usage line too.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
};

}  // namespace norvo::cli
