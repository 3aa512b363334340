#pragma once

/// The system logger: a logger made from a subsystem and a category, one line per call on
/// standard error.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace norvo::platform {

/// Levels in rising severity; `defaultLevel` is the level of a plain log call.
enum class LogLevel { debug, info, defaultLevel, error, fault };

/// The text of a level as it appears in a line: "debug", "info", "default", "error", "fault".
std::string_view name(LogLevel level) noexcept;

/// One argument of a log call: a text or an integer. Texts are borrowed for the call only.
class LogArgument {
 public:
  LogArgument(std::string_view text) noexcept : value_(text) {}
  LogArgument(const char* text) noexcept : value_(std::string_view(text ? text : "")) {}
  LogArgument(const std::string& text) noexcept : value_(std::string_view(text)) {}
  LogArgument(std::int64_t number) noexcept : value_(number) {}
  LogArgument(int number) noexcept : value_(std::int64_t{number}) {}

  const std::variant<std::string_view, std::int64_t>& value() const noexcept { return value_; }

 private:
  std::variant<std::string_view, std::int64_t> value_;
};

/// Expands a log format. `%{public}s` and `%{public}d` show their argument; `%{private}s`,
/// `%{private}d` and the unmarked `%s` show "<private>", so nothing reaches the log unless
/// marked public; an unmarked `%d` shows the number; `%%` is a percent sign. A missing
/// argument shows "<missing>", an argument of the wrong kind "<invalid>", an unknown
/// directive is copied as written. Control characters are escaped (`\n`, `\xNN`) so that
/// one call can never produce more than one line.
std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments);

/// A logger for one subsystem and category. Each call writes one whole line with a single
/// write(2), so lines from several threads or processes never interleave:
///   2024-05-01T10:00:00.123456Z com.example.subsystem[4242] (category) default: text
/// Thread safety: immutable after construction; `log` may be called from any thread.
class Logger {
 public:
  /// Writes to standard error.
  Logger(std::string subsystem, std::string category);
  /// Writes to `fileDescriptor` (which the logger does not own), for tests.
  Logger(std::string subsystem, std::string category, int fileDescriptor);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  /// One line at `level`; failures to write are ignored, as a logger must never fail its caller.
  /// A reader that went away costs the line only: the write raises no SIGPIPE in the process.
  void log(LogLevel level, std::string_view format,
           std::initializer_list<LogArgument> arguments = {}) const noexcept;
  /// One line at the default level.
  void log(std::string_view format,
           std::initializer_list<LogArgument> arguments = {}) const noexcept {
    log(LogLevel::defaultLevel, format, arguments);
  }

 private:
  std::string subsystem_;
  std::string category_;
  int fileDescriptor_;
};

}  // namespace norvo::platform
