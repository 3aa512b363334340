#include "norvo/platform/extension_options.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace norvo::platform {
namespace {

using Seconds = std::chrono::duration<double>;

std::optional<Seconds> parseSeconds(std::string_view text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0 || Seconds(value) > ExtensionOptions::maxTimeBudget)
    return std::nullopt;
  return Seconds(value);
}

std::string_view argumentAt(char** argv, int i) {
  return argv[i] != nullptr ? std::string_view(argv[i]) : std::string_view();
}

}  // namespace

std::expected<ExtensionOptions, std::string> parseExtensionArguments(int argc, char** argv) {
  ExtensionOptions options;
  // The version is the program's answer before anything else it might be asked.
  for (int i = 1; i < argc; ++i) {
    if (argumentAt(argv, i) == "--version") {
      options.version = true;
      return options;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argumentAt(argv, i);
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (argument == "--time-budget") {
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        return std::unexpected("--time-budget needs a number of seconds");
      value = argv[++i];
    } else if (argument.starts_with("--time-budget=")) {
      value = argument.substr(std::string_view("--time-budget=").size());
    } else {
      return std::unexpected("unknown argument '" + std::string(argument) + "'");
    }
    const auto seconds = parseSeconds(*value);
    if (!seconds)
      return std::unexpected("--time-budget takes seconds above 0 and at most 86400, not '" +
                             std::string(*value) + "'");
    options.timeBudget = *seconds;
  }
  return options;
}

}  // namespace norvo::platform
