#pragma once

// Fixtures for the tests of the keychain key store: a throw-away directory for keychain
// files and devices built from a few fields.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "norvo/push/device.hpp"

namespace norvo::testing {

/// A fresh directory, removed with everything in it when the fixture goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-keychain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A device whose 32 key bytes are all `fill` and whose token is "token-" + `id`.
inline PushDevice deviceWith(std::string id, std::string keyID, std::string origin,
                             std::uint8_t fill = 0x42) {
  std::string token = "token-" + id;
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(32, fill),
                    std::move(origin), std::move(token)};
}

}  // namespace norvo::testing
