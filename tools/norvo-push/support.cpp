#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/key_store_maker.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/json_read.hpp"
#include "norvo/support/read_some.hpp"
#include "norvo/support/utf8.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::cli {
namespace {

// A key file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 4096;

using support::FileDescriptor;
using support::writeAll;

Failure usageFailure(std::string message) { return {exitStatus::usage, std::move(message)}; }
Failure systemFailure(std::string message) { return {exitStatus::system, std::move(message)}; }

std::string errnoText(int error) { return std::strerror(error); }

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A double in its plain, shortest form that reads back the same ("0", "0.5", "1e+21"), where
// the JSON library writes "0E0" and "5E-1". JSON has no text for infinity or NaN.
void appendNumber(platform::SecretText& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char text[32];
  const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), number);
  out += std::string_view(text, ec == std::errc{} ? static_cast<std::size_t>(end - text) : 0);
}

// `value` as JSON text; indented by levels of two spaces from `depth` on, or on one line when
// there is no depth.
void appendValue(platform::SecretText& out, const boost::json::value& value,
                 std::optional<int> depth) {
  const bool indented = depth.has_value();
  const int level = depth.value_or(0);
  const std::string inner =
      indented ? "\n" + std::string(static_cast<std::size_t>(level + 1) * 2, ' ') : "";
  const std::string closing =
      indented ? "\n" + std::string(static_cast<std::size_t>(level) * 2, ' ') : "";
  const std::optional<int> next = indented ? std::optional<int>(level + 1) : std::nullopt;
  if (value.is_object() && !value.get_object().empty()) {
    out += "{";
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first) out += ",";
      first = false;
      out += inner;
      platform::appendJson(out, std::string_view(member.key()));
      out += indented ? ": " : ":";
      appendValue(out, member.value(), next);
    }
    out += closing;
    out += "}";
  } else if (value.is_array() && !value.get_array().empty()) {
    out += "[";
    bool first = true;
    for (const auto& element : value.get_array()) {
      if (!first) out += ",";
      first = false;
      out += inner;
      appendValue(out, element, next);
    }
    out += closing;
    out += "]";
  } else if (value.is_double()) {
    appendNumber(out, value.get_double());
  } else {
    platform::appendJson(out, value);
  }
}

// Reads `fd` to its end into a buffer that is wiped when freed; more than `limit` bytes is a
// usage failure naming `what`.
Result<platform::SecretBytes> readUpTo(int fd, std::size_t limit, const std::string& what) {
  // Sized once, so no copy of what was read is left behind by growing.
  platform::SecretBytes text(limit + 1);
  std::size_t size = 0;
  while (size < text.size()) {
    const auto got = support::readSome(
        fd, std::span(reinterpret_cast<char*>(text.data()) + size, text.size() - size));
    if (!got)
      return std::unexpected(usageFailure("cannot read " + what + ": " + errnoText(got.error())));
    if (*got == 0) break;
    size += *got;
  }
  if (size > limit) return std::unexpected(usageFailure(what + " is too large to hold a key"));
  text.resize(size);
  return text;
}

// The key in standard base64 text with at most one trailing line break.
Result<platform::SecretBytes> keyFromText(const platform::SecretBytes& text,
                                          const std::string& what) {
  std::string_view base64 = platform::textOf(platform::ByteView(text.data(), text.size()));
  if (base64.ends_with('\n')) base64.remove_suffix(1);
  if (base64.ends_with('\r')) base64.remove_suffix(1);
  auto key = platform::base64DecodeSecret(base64);
  if (!key || base64.empty())
    return std::unexpected(usageFailure(what + " does not hold standard base64 text"));
  return std::move(*key);
}

}  // namespace

std::string exitStatusHelp(std::initializer_list<int> statuses) {
  std::string help = "Exit status:\n";
  for (const int status : statuses) {
    switch (status) {
      case exitStatus::ok:
        help += "  0  done\n";
        break;
      case exitStatus::notFound:
        help += "  1  nothing to show: not opened, no such device, no action request, no route\n";
        break;
      case exitStatus::usage:
        help +=
            "  2  usage error or bad input (unknown option, not JSON, too large, key file\n"
            "     missing, not base64 or readable by others)\n";
        break;
      case exitStatus::keychain:
        help +=
            "  3  the keychain cannot be used or refused the change (standard error says why)\n";
        break;
      case exitStatus::system:
        help +=
            "  4  the system failed (no random bytes, a file or output that cannot be written)\n";
        break;
      default:
        break;
    }
  }
  return help;
}

std::string helpFooter(std::string_view example, std::initializer_list<int> statuses) {
  return "Example:\n" + std::string(example) + "\n\n" + exitStatusHelp(statuses);
}

int report(const Failure& failure) {
  const std::string line = "norvo-push: " + failure.message + "\n";
  writeAll(STDERR_FILENO, line);
  return failure.status;
}

std::vector<std::string> splitEmptyValues(std::vector<std::string> args,
                                          const std::vector<std::string>& valueOptions) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  bool optionsEnded = false;
  for (std::string& arg : args) {
    if (arg == "--") optionsEnded = true;
    const bool emptyValue =
        !optionsEnded && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        std::find(valueOptions.begin(), valueOptions.end(),
                  std::string_view(arg).substr(0, arg.size() - 1)) != valueOptions.end();
    if (emptyValue) {
      arg.pop_back();
      out.push_back(std::move(arg));
      out.emplace_back();
    } else {
      out.push_back(std::move(arg));
    }
  }
  return out;
}

Result<void> requireText(std::string_view option, std::string_view value) {
  if (support::isValidUtf8(value)) return {};
  return std::unexpected(usageFailure(std::string(option) + " is not valid UTF-8 text"));
}

Result<platform::SecretBytes> readKeyFile(const std::string& path) {
  if (path == kStandardInputKeyFile) {
    auto text = readUpTo(STDIN_FILENO, kMaxKeyFileSize, "standard input");
    if (!text) return std::unexpected(text.error());
    return keyFromText(*text, "the key on standard input");
  }
  // Non-blocking, so that a FIFO given as key file cannot hang us before the type check.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    const int error = errno;
    return std::unexpected(usageFailure("cannot read key file " + path + ": " + errnoText(error)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(usageFailure("key file " + path + " is not a regular file"));
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected(
        usageFailure("key file " + path + " is accessible by group or others (mode " +
                     octalMode(status.st_mode) + "); make it private with: chmod 600 " + path));
  if (status.st_size > static_cast<off_t>(kMaxKeyFileSize))
    return std::unexpected(usageFailure("key file " + path + " is too large to hold a key"));
  auto text = readUpTo(file.get(), kMaxKeyFileSize, "key file " + path);
  if (!text) return std::unexpected(text.error());
  return keyFromText(*text, "key file " + path);
}

Result<platform::SecretBytes> readAesKeyFile(const std::string& path) {
  auto key = readKeyFile(path);
  if (key && key->size() != 32)
    return std::unexpected(usageFailure("key file " + path + " holds a " +
                                        std::to_string(key->size() * 8) +
                                        "-bit key; expected a 256-bit (32-byte) key"));
  return key;
}

Result<void> writeNewKeyFile(const std::string& path, platform::ByteView key) {
  // O_EXCL makes "must not exist" and the creation one step; it also refuses any link.
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    const int error = errno;
    if (error == EEXIST)
      return std::unexpected(
          usageFailure("key file " + path + " already exists; --generate never overwrites a key"));
    return std::unexpected(
        systemFailure("cannot create key file " + path + ": " + errnoText(error)));
  }
  // The key's text is the key: built in place in secret text, so no copy of it is left
  // behind in freed memory.
  platform::SecretText text;
  text.reserve(platform::base64EncodedLength(key.size()) + 1);
  platform::base64EncodeTo(key, text);
  text += '\n';
  // The umask may only take bits away; make the mode exactly 0600 all the same.
  const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), text.reveal()) &&
                       ::fsync(file.get()) == 0;
  const int error = errno;
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(
        systemFailure("cannot write key file " + path + ": " + errnoText(error)));
  }
  return {};
}

Result<platform::SecretText> readStandardInput() {
  // Room for the limit, a line break after it (as the tool's own output ends a payload of the
  // longest length the extension takes) and one byte more, made once: the text is never moved
  // by growing, and a byte past that tells too much.
  platform::SecretText text;
  const std::span<char> room = text.extend(kMaxStandardInput + 2);
  std::size_t size = 0;
  while (size < room.size()) {
    const auto got = support::readSome(STDIN_FILENO, room.subspan(size));
    if (!got)
      return std::unexpected(usageFailure("cannot read standard input: " + errnoText(got.error())));
    if (*got == 0) break;
    size += *got;
  }
  const bool endsInLineBreak = size == kMaxStandardInput + 1 && room[kMaxStandardInput] == '\n';
  if (size > kMaxStandardInput && !endsInLineBreak)
    return std::unexpected(usageFailure("standard input is larger than " +
                                        std::to_string(kMaxStandardInput / 1024) +
                                        " KiB; a payload or a message is a few kilobytes"));
  text.truncate(size);
  return text;
}

Result<boost::json::object> readJsonObject(std::string_view what,
                                           boost::json::storage_ptr storage) {
  const auto text = readStandardInput();
  if (!text) return std::unexpected(text.error());
  if (text->reveal().find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected(usageFailure("standard input is empty; expected " + std::string(what) +
                                        " as a JSON object"));
  boost::system::error_code ec;
  // Unknown members are ignored whatever they hold, so nesting is limited only by size, as
  // where the library reads payloads and messages.
  boost::json::value value =
      boost::json::parse(text->reveal(), ec, std::move(storage), support::jsonParseOptions());
  if (ec)
    return std::unexpected(usageFailure("standard input is not JSON (" + ec.message() +
                                        "); expected " + std::string(what)));
  if (!value.is_object())
    return std::unexpected(
        usageFailure("standard input is not a JSON object; expected " + std::string(what)));
  return std::move(value.get_object());
}

void addNowOption(CLI::App& command, std::string& into) {
  command.add_option("--now", into,
                     "Seconds since 1970, fraction allowed (default: the current time)");
}

Result<std::chrono::system_clock::time_point> parseNow(std::string_view text) {
  using std::chrono::system_clock;
  if (text.empty()) return system_clock::now();
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr double kLimit = 9.0e9;
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      std::fabs(seconds) > kLimit)
    return std::unexpected(usageFailure("--now \"" + std::string(text) +
                                        "\": expected seconds since 1970 as a decimal number, "
                                        "e.g. 1700000000.5"));
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds)));
}

int printJson(const boost::json::value& value) {
  platform::SecretText text;
  appendValue(text, value, ::isatty(STDOUT_FILENO) == 1 ? std::optional<int>(0) : std::nullopt);
  text += '\n';
  if (const auto written = writeAll(STDOUT_FILENO, text.reveal()); !written)
    return report(systemFailure("cannot write standard output: " + errnoText(written.error())));
  return exitStatus::ok;
}

int printText(std::string_view line) {
  if (const auto written = writeAll(STDOUT_FILENO, std::string(line) + "\n"); !written)
    return report(systemFailure("cannot write standard output: " + errnoText(written.error())));
  return exitStatus::ok;
}

std::filesystem::path keychainPath(const GlobalOptions& global) {
  return global.keychain.empty() ? platform::defaultKeychainPath()
                                 : std::filesystem::path(global.keychain);
}

std::optional<std::string> accessGroup(const GlobalOptions& global) {
  if (global.accessGroup.empty()) return std::nullopt;
  return global.accessGroup;
}

std::unique_ptr<PushKeyStoring> openStore(const GlobalOptions& global) {
  return makeKeyStore(
      {.choice = keyStoreChoiceNamed(global.store).value_or(KeyStoreChoice::keychain),
       .accessGroup = accessGroup(global),
       .keychainFile = keychainPath(global),
       .prompting = global.unlock ? SecretServicePushKeyStore::Prompting::allowed
                                  : SecretServicePushKeyStore::Prompting::never});
}

}  // namespace norvo::cli
