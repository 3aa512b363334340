// Where the keychain file of this user is (declared in the public keychain header).

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> homeDirectory() {
  if (auto home = environment("HOME")) return fs::path(*home);
  long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufferSize <= 0) bufferSize = 16384;
  std::string buffer(static_cast<std::size_t>(bufferSize), '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

fs::path defaultKeychainPath() {
  if (auto explicitPath = environment("NORVO_KEYCHAIN")) return fs::path(*explicitPath);
  // Relative XDG directories are to be ignored, not resolved against the working directory.
  if (auto dataHome = environment("XDG_DATA_HOME"); dataHome && fs::path(*dataHome).is_absolute())
    return fs::path(*dataHome) / "norvo" / "keychain.db";
  if (auto home = homeDirectory()) return *home / ".local" / "share" / "norvo" / "keychain.db";
  return {};
}

}  // namespace norvo::platform
