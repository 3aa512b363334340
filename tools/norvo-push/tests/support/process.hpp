#pragma once

// Running the built norvo-push (and the extension bundle) as a user would, for the tests.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/push/message.hpp"

namespace norvo::cli::testing {

/// What a finished process left: its exit status (128 + signal when killed) and its output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;

  /// Standard output as one JSON document (null when it is not one).
  boost::json::value json() const;
  /// Standard output's lines, without their line breaks.
  std::vector<std::string> lines() const;
};

/// The text of a JSON string; "<not a string>" for any other value.
std::string text(const boost::json::value& value);

/// Runs `program` with `args`, feeding `input` on standard input. The environment is this
/// process's, minus NORVO_KEYCHAIN, plus `env`.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::string_view input = {},
              const std::vector<std::pair<std::string, std::string>>& env = {});

/// A fresh folder, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path` and gives it `mode`.
void writeFile(const std::filesystem::path& path, std::string_view text,
               std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);

/// The built norvo-push against a keychain of its own in a temporary folder.
class NorvoPush {
 public:
  NorvoPush();

  /// norvo-push --keychain <temp keychain> ARGS...
  RunResult operator()(const std::vector<std::string>& args, std::string_view input = {}) const;

  /// The built extension executable, with NORVO_KEYCHAIN naming the same keychain.
  RunResult extension(std::string_view input) const;

  /// A 0600 key file in the temporary folder holding `bytes` as base64 and a line break.
  std::string keyFile(std::string_view name, std::string_view bytes) const;

  const TempDir& dir() const noexcept { return dir_; }
  std::string keychain() const { return (dir_ / "keychain.db").string(); }

 private:
  TempDir dir_;
};

/// The server every test device belongs to, and the sending time of test messages.
inline constexpr std::string_view kOrigin = "https://chat.example.com";
inline constexpr std::int64_t kSentAt = 1'700'000'000;
/// A --now at which a message sent at `kSentAt` is fresh.
inline constexpr std::string_view kFreshNow = "1700000100";

/// A message as the server writes it: from `kOrigin`, sent at `kSentAt`, in conversation
/// "c-42" of kind "message".
PushMessage sampleMessage();

/// A fixture with a norvo-push on a keychain of its own.
class CliTest : public ::testing::Test {
 protected:
  /// Saves a device with `keyBytes` (written to a key file, whose path is returned).
  std::string registerDevice(std::string_view id, std::string_view origin, std::string_view keyID,
                             std::string_view keyBytes);
  /// Seals `message` with the key in `keyFile` under `keyID`; the payload text.
  std::string seal(const PushMessage& message, std::string_view keyID, const std::string& keyFile);

  NorvoPush cli;
};

/// Path of the built norvo-push.
std::string binary();
/// Path of the built extension executable; it may not exist.
std::string extensionBinary();

}  // namespace norvo::cli::testing
