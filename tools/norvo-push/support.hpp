#pragma once

// Helpers every command shares: exit statuses, failures, key files, standard input, JSON
// output, --now and the key store.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/secret_text.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::cli {

/// The exit statuses of every command.
namespace exitStatus {
inline constexpr int ok = 0;
/// Nothing to show: not opened, no device, no action request, no route.
inline constexpr int notFound = 1;
/// Usage error or bad input: unknown command or option, input that is not JSON, a key file
/// that is missing, unreadable by us, readable by others or not base64.
inline constexpr int usage = 2;
/// The keychain cannot be used or refused the change; standard error says why, then the
/// status.
inline constexpr int keychain = 3;
/// The system failed: no random bytes, a key file that cannot be written, a closed output.
inline constexpr int system = 4;
}  // namespace exitStatus

/// Every exit status, for the tool's own --help and the command groups.
inline constexpr std::initializer_list<int> kEveryExitStatus = {
    exitStatus::ok, exitStatus::notFound, exitStatus::usage, exitStatus::keychain,
    exitStatus::system};

/// The exit-status list for --help: the given statuses only, each with its meaning.
std::string exitStatusHelp(std::initializer_list<int> statuses);

/// The end of a command's --help: its example, then the exit statuses it can end with.
std::string helpFooter(std::string_view example, std::initializer_list<int> statuses);

/// A failure that ends a command: its exit status and one line for standard error. The line
/// never holds a key, a nonce or message text.
struct Failure {
  int status = exitStatus::usage;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Failure>;

/// Writes "norvo-push: <message>" to standard error and gives the failure's status.
int report(const Failure& failure);

/// The most standard input a command reads: a payload or a message is a few kilobytes (the
/// extension takes lines of at most 64 KiB), so more is refused rather than held in memory.
inline constexpr std::size_t kMaxStandardInput = 64 * 1024;

/// Options that take a value, given as "--name=" with nothing after the "=", become
/// "--name" and an empty value; the parser would otherwise take the next argument as the
/// value. `valueOptions` holds the long names ("--words") of options that take a value;
/// nothing after "--" is touched.
std::vector<std::string> splitEmptyValues(std::vector<std::string> args,
                                          const std::vector<std::string>& valueOptions);

/// A usage failure when `value` of option `option` is not valid UTF-8: the keychain and the
/// JSON forms hold text only.
Result<void> requireText(std::string_view option, std::string_view value);

/// The --key-file value that means standard input.
inline constexpr std::string_view kStandardInputKeyFile = "-";

/// Reads a key file: a regular file that neither group nor others may access (as for an ssh
/// private key), holding standard base64 text with at most one trailing line break; "-" reads
/// the same text from standard input. Every buffer that held the key is wiped.
Result<platform::SecretBytes> readKeyFile(const std::string& path);

/// As `readKeyFile`, and the key must be 256 bits long, the only length opening accepts.
Result<platform::SecretBytes> readAesKeyFile(const std::string& path);

/// Creates `path` (it must not exist, not even as a link) with mode 0600 and writes the key
/// as standard base64 and a line break.
Result<void> writeNewKeyFile(const std::string& path, platform::ByteView key);

/// All of standard input, at most `kMaxStandardInput` bytes and a final line break (more is a
/// usage failure), as secret text: it may be a message to seal.
Result<platform::SecretText> readStandardInput();

/// Standard input as one JSON object; `what` names it in errors ("a payload"). The object's
/// memory comes from `storage` (which must outlive it): wiping memory for a message to seal.
Result<boost::json::object> readJsonObject(std::string_view what,
                                           boost::json::storage_ptr storage = {});

/// Adds --now to a command that judges freshness; `parseNow` reads what it took.
void addNowOption(CLI::App& command, std::string& into);

/// Parses --now: seconds since 1970 as a decimal number, fraction allowed. Empty: the current
/// time.
Result<std::chrono::system_clock::time_point> parseNow(std::string_view text);

/// Writes one JSON document to standard output: indented on a terminal, one line otherwise.
/// The text is written in wiped memory: it may hold a key, decrypted text or typed words.
int printJson(const boost::json::value& value);

/// Writes one line of text to standard output.
int printText(std::string_view line);

/// The keychain file the global options name: --keychain, else the default path.
std::filesystem::path keychainPath(const GlobalOptions& global);
/// The access group the global options name; none for the empty text.
std::optional<std::string> accessGroup(const GlobalOptions& global);
/// The store --store chooses, on that file (or the keyring) and in that access group.
std::unique_ptr<PushKeyStoring> openStore(const GlobalOptions& global);

}  // namespace norvo::cli
