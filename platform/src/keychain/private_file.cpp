#include "private_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "failure.hpp"

namespace norvo::platform::keychain {

namespace fs = std::filesystem;

namespace {

FileIdentity identityOf(const struct stat& info) noexcept { return {info.st_dev, info.st_ino}; }

}  // namespace

std::expected<std::optional<FileIdentity>, KeychainFailure> checkPrivateFile(const fs::path& file,
                                                                             uid_t user) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(KeychainProblem::cannotOpen, file, errno);
  }
  const auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  if (!S_ISREG(info.st_mode)) return fail(KeychainProblem::notAFile, file, 0, 0, mode);
  if (info.st_uid != user) return fail(KeychainProblem::foreignOwner, file, 0, 0, mode);
  if ((info.st_mode & 077) != 0) return fail(KeychainProblem::exposed, file, 0, 0, mode);
  return identityOf(info);
}

std::optional<FileIdentity> identityNow(const fs::path& file) noexcept {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return identityOf(info);
}

std::expected<void, KeychainFailure> checkCompanions(const fs::path& realPath, uid_t user) {
  // -wal and -shm are only ever left by keychains of earlier versions, which kept a
  // write-ahead log.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path companion = realPath;
    companion += suffix;
    if (auto checked = checkPrivateFile(companion, user); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return {};
}

std::expected<void, KeychainFailure> makePrivateDirectories(const fs::path& directory) {
  if (directory.empty()) return {};
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(KeychainProblem::notAFile, directory, ENOTDIR);
  }
  if (errno != ENOENT) return fail(KeychainProblem::cannotOpen, directory, errno);
  const fs::path parent = directory.parent_path();
  if (parent != directory)
    if (auto made = makePrivateDirectories(parent); !made) return made;
  if (::mkdir(directory.c_str(), 0700) != 0) {
    const int error = errno;
    // Another process may have made it meanwhile.
    if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return {};
    return fail(problemOfCreation(error), directory, error);
  }
  if (::chmod(directory.c_str(), 0700) != 0)
    return fail(KeychainProblem::cannotCreate, directory, errno);
  return {};
}

}  // namespace norvo::platform::keychain
