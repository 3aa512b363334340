#include "creation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "connection.hpp"
#include "failure.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "schema.hpp"

namespace norvo::platform::keychain {

namespace fs = std::filesystem;

namespace {

// A creation ends with its file linked into place or removed; one killed before its end
// leaves its file behind, named after its process: "<keychain>.new-<pid>-XXXXXX".
std::string leftoverPrefix(const fs::path& file) { return file.filename().string() + ".new-"; }

// Removes what creations of processes that no longer exist left behind (their journals too).
void removeLeftovers(const fs::path& file) {
  const fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string prefix = leftoverPrefix(file);
  DIR* scan = ::opendir(directory.c_str());
  if (scan == nullptr) return;
  while (const dirent* entry = ::readdir(scan)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    long long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc{} || end == rest.data() || *end != '-' || pid <= 0 ||
        pid > std::numeric_limits<pid_t>::max())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours
    ::unlinkat(::dirfd(scan), entry->d_name, 0);
  }
  ::closedir(scan);
}

// Syncs the directory, so that a name linked into it survives a crash.
void syncDirectory(const fs::path& directory) {
  const support::FileDescriptor fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Makes the keychain in the temporary file open as `fd` and links it in as `file`.
std::expected<void, KeychainFailure> buildAndLink(const support::FileDescriptor& fd,
                                                  const std::string& temporary,
                                                  const fs::path& file,
                                                  std::chrono::milliseconds busyTimeout) {
  if (::fchmod(fd.get(), 0600) != 0)  // whatever the umask took away
    return fail(KeychainProblem::cannotCreate, file, errno);
  {
    auto db = openDatabase(temporary, busyTimeout, Access::write);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto created = schema::createTable(*db); !created) return fail(created.error(), file);
    // Nothing is pending in a rollback-journal database after its commit; a close that still
    // fails is a failure all the same.
    if (auto closed = db->close(); !closed) return fail(closed.error(), file);
  }
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    const KeychainProblem problem = problemOfSystemError(error);
    return fail(problem == KeychainProblem::cannotOpen ? KeychainProblem::ioError : problem, file,
                error);
  }
  if (::link(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST) return {};  // another process made it first: theirs is the keychain
    return fail(problemOfCreation(error), file, error);
  }
  return {};
}

}  // namespace

std::expected<void, KeychainFailure> createKeychainFile(const fs::path& file,
                                                        std::chrono::milliseconds busyTimeout) {
  removeLeftovers(file);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 || errno != ENOENT) return {};  // checked later
  std::string temporary = file.string() + ".new-" + std::to_string(::getpid()) + "-XXXXXX";
  const support::FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    return fail(problemOfCreation(error), file.parent_path(), error);
  }
  auto made = buildAndLink(fd, temporary, file, busyTimeout);
  for (const char* suffix : {"", "-journal"}) ::unlink((temporary + suffix).c_str());
  // The file in place is whole whatever happens now; only where its name lands after a crash
  // is unsure, which is no reason to fail the call.
  if (made) syncDirectory(file.parent_path());
  return made;
}

}  // namespace norvo::platform::keychain
