#pragma once

// Fixtures shared by the notification service's tests: temporary folders, Info.plist files,
// captured log lines, sealed payloads and stores the tests hold on to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keychain_fixture.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/message.hpp"
#include "test_support.hpp"

namespace norvo::servicetest {

using norvo::testing::at;
using norvo::testing::keyFilledWith;

namespace fs = std::filesystem;

inline constexpr std::string_view kSubsystem = "com.norvolabs.norvo.MacNotificationService";
inline constexpr std::string_view kOrigin = "https://chat.example.com";
inline constexpr std::string_view kKeyID = "k1";

/// A fresh directory, removed with everything in it afterwards.
using TempDirectory = norvo::testing::TemporaryDirectory;

inline void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

/// An XML Info.plist whose top-level dictionary holds `body`.
inline std::string infoPlist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
         std::string(body) + "\n</dict>\n</plist>\n";
}

/// The text of the log lines of the service in `stderrText`, after "default: ".
inline std::vector<std::string> serviceLogTexts(std::string_view stderrText) {
  std::vector<std::string> texts;
  for (const std::string& line : splitLines(stderrText)) {
    if (line.find(std::string(kSubsystem) + "[") == std::string::npos) continue;
    if (line.find(" (push) default: ") == std::string::npos) continue;
    texts.push_back(line.substr(line.find(" (push) default: ") + 17));
  }
  return texts;
}

/// Sends standard error to a file while alive, so a test can read the log lines.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Everything written so far.
  std::string text() const { return readFile(file_); }
  std::vector<std::string> logTexts() const { return serviceLogTexts(text()); }

  /// Puts standard error back; when the test failed, repeats what was captured there (a
  /// sanitizer's report among it) so that nothing is hidden.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (!::testing::Test::HasFailure()) return;
    const std::string captured = text();
    if (::write(STDERR_FILENO, captured.data(), captured.size()) < 0) return;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

/// The device the tests register: key bytes all `keyFill`, key identifier `keyID`.
inline PushDevice deviceWith(std::uint8_t keyFill, std::string_view origin = kOrigin,
                             std::string_view keyID = kKeyID) {
  return norvo::testing::deviceWith("device-1", std::string(keyID), std::string(origin), keyFill);
}

/// Seconds since 1970 of an instant, as a message's "at".
inline std::int64_t secondsOf(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
}

/// A message of kind "message" from `origin` sent at `at`.
inline PushMessage messageAt(std::int64_t at, std::string_view origin = kOrigin) {
  return PushMessage{/*title=*/"Dana in #launch",
                     /*body=*/"Ship it?",
                     /*conversation=*/"c-42",
                     /*kind=*/"message",
                     /*origin=*/std::string(origin),
                     /*at=*/at};
}

/// The envelope of `message` sealed under `key`, with a fresh random nonce.
inline PushEnvelope seal(const PushMessage& message, const platform::SymmetricKey& key,
                         std::string_view keyID = kKeyID) {
  const auto nonce = platform::randomBytes(12);
  if (!nonce) throw std::runtime_error("no random bytes");
  auto envelope = PushCrypto::seal(platform::bytesOf(message.toJson()), keyID, key, *nonce);
  if (!envelope) throw std::runtime_error("sealing failed");
  return *envelope;
}

/// A payload as the server sends it: a clear alert, mutable content, the envelope under "jam".
inline boost::json::object payloadWith(const std::optional<PushEnvelope>& envelope,
                                       int mutableContent = 1) {
  boost::json::object payload;
  payload["aps"] = boost::json::object{{"alert", boost::json::object{{"title", "Clear title"},
                                                                     {"subtitle", "Clear subtitle"},
                                                                     {"body", "Clear body"}}},
                                       {"mutable-content", mutableContent},
                                       {"thread-id", "thread-7"}};
  if (envelope) payload["jam"] = envelope->dictionary();
  return payload;
}

/// A store that hands every call to a shared in-memory store, so the test keeps hold of it.
class SharedStore : public PushKeyStoring {
 public:
  explicit SharedStore(std::shared_ptr<PushKeyStoring> store) : store_(std::move(store)) {}
  std::optional<PushDevice> device(std::string_view origin) const override {
    return store_->device(origin);
  }
  std::vector<PushDevice> devices(std::string_view keyID) const override {
    return store_->devices(keyID);
  }
  std::expected<void, PushKeyStoreError> save(const PushDevice& device) override {
    return store_->save(device);
  }
  void remove(std::string_view origin) override { store_->remove(origin); }

 private:
  std::shared_ptr<PushKeyStoring> store_;
};

}  // namespace norvo::servicetest
