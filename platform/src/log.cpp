#include "norvo/platform/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "norvo/support/write_all.hpp"

namespace norvo::platform {
namespace {

constexpr std::string_view kPrivate = "<private>";

// Appends text with every control character escaped, so that a line stays one line.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
}

// The process id, asked once: a system call costs as much as the rest of a line. A child
// made by fork() asks again.
pid_t processId() noexcept {
  static std::atomic<pid_t> cached{0};
  static const bool forgetInChild =
      ::pthread_atfork(nullptr, nullptr, [] { cached.store(0, std::memory_order_relaxed); }) == 0;
  (void)forgetInChild;
  pid_t pid = cached.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void appendNumber(std::string& out, std::int64_t number) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

enum class Privacy { unmarked, publicValue, privateValue };

// Reads a directive after '%': an optional "{public}"/"{private}" and a conversion letter.
// Returns the length consumed, or 0 when the text is not a directive this logger knows.
std::size_t readDirective(std::string_view rest, Privacy& privacy, char& conversion) {
  std::size_t used = 0;
  privacy = Privacy::unmarked;
  if (rest.starts_with("{public}")) {
    privacy = Privacy::publicValue;
    used = 8;
  } else if (rest.starts_with("{private}")) {
    privacy = Privacy::privateValue;
    used = 9;
  }
  if (used >= rest.size()) return 0;
  conversion = rest[used];
  if (conversion != 's' && conversion != 'd') return 0;
  return used + 1;
}

void appendArgument(std::string& out, Privacy privacy, char conversion,
                    const LogArgument* argument) {
  if (argument == nullptr) {
    out += "<missing>";
    return;
  }
  const auto* text = std::get_if<std::string_view>(&argument->value());
  const auto* number = std::get_if<std::int64_t>(&argument->value());
  if ((conversion == 's' && text == nullptr) || (conversion == 'd' && number == nullptr)) {
    out += "<invalid>";
    return;
  }
  // Texts are private unless marked public; numbers only when marked private.
  const bool hidden =
      privacy == Privacy::privateValue || (privacy == Privacy::unmarked && conversion == 's');
  if (hidden) {
    out += kPrivate;
  } else if (text != nullptr) {
    appendEscaped(out, *text);
  } else {
    appendNumber(out, *number);
  }
}

// UTC with microseconds: 2024-05-01T10:00:00.123456Z.
void appendTimestamp(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  const int written = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                    utc.tm_min, utc.tm_sec, static_cast<int>(micros % 1'000'000));
  if (written > 0) out.append(buffer, static_cast<std::size_t>(written));
}

// While a line is written, SIGPIPE is held back for the writing thread: a reader of the log
// that went away must cost the line, never the process (whose default for that signal is to
// end). When the write raised it, it is taken back before the thread's mask is restored. A
// thread that blocked SIGPIPE itself keeps whatever is pending for it.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() noexcept {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0 &&
            ::sigismember(&previous_, SIGPIPE) == 0;
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;
  ~SigpipeHeldBack() {
    if (!held_) return;
    if (raised_) {
      const timespec now{};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void raised() noexcept { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool held_ = false;
  bool raised_ = false;
};

// Writes the whole line; one write(2) suffices for a line of ordinary length, and going on
// only matters for a partial write to a full pipe. A line that cannot be written is dropped.
void writeLine(int fileDescriptor, std::string_view bytes) noexcept {
  SigpipeHeldBack held;
  const auto written = support::writeAll(fileDescriptor, bytes);
  if (!written && written.error() == EPIPE) held.raised();
}

}  // namespace

std::string_view name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::defaultLevel:
      return "default";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "default";
}

std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = arguments.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    appendEscaped(out, format.substr(i, percent == std::string_view::npos ? percent : percent - i));
    if (percent == std::string_view::npos) break;
    const std::string_view rest = format.substr(percent + 1);
    if (rest.starts_with('%')) {
      out += '%';
      i = percent + 2;
      continue;
    }
    Privacy privacy = Privacy::unmarked;
    char conversion = 0;
    const std::size_t used = readDirective(rest, privacy, conversion);
    if (used == 0) {
      out += '%';
      i = percent + 1;
      continue;
    }
    appendArgument(out, privacy, conversion, next != arguments.end() ? &*next : nullptr);
    if (next != arguments.end()) ++next;
    i = percent + 1 + used;
  }
  return out;
}

Logger::Logger(std::string subsystem, std::string category)
    : Logger(std::move(subsystem), std::move(category), STDERR_FILENO) {}

Logger::Logger(std::string subsystem, std::string category, int fileDescriptor)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      fileDescriptor_(fileDescriptor) {}

void Logger::log(LogLevel level, std::string_view format,
                 std::initializer_list<LogArgument> arguments) const noexcept {
  try {
    std::string line;
    line.reserve(96 + format.size());
    appendTimestamp(line);
    line += ' ';
    appendEscaped(line, subsystem_);
    line += '[';
    appendNumber(line, static_cast<std::int64_t>(processId()));
    line += "] (";
    appendEscaped(line, category_);
    line += ") ";
    line += name(level);
    line += ": ";
    line += formatLogMessage(format, std::span(arguments.begin(), arguments.size()));
    line += '\n';
    writeLine(fileDescriptor_, line);
  } catch (...) {  // out of memory: the line is lost, the caller goes on
  }
}

}  // namespace norvo::platform
