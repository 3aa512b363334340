#include "lock_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace norvo::platform::keychain {

namespace fs = std::filesystem;

namespace {

// Whether nobody but `user` (and root) can open the directory open as `fd`.
bool isPrivateDirectory(int fd, uid_t user) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_uid == user &&
         (info.st_mode & (S_IRGRP | S_IROTH)) == 0;
}

// Whether the file open as `fd` is `user`'s own regular file, private, with no other name.
bool isPrivateFile(int fd, uid_t user) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == user &&
         (info.st_mode & 077) == 0 && info.st_nlink == 1;
}

}  // namespace

support::FileDescriptor openLockPlace(const fs::path& realPath, uid_t user) {
  const fs::path directoryPath = realPath.parent_path();
  support::FileDescriptor directory(
      ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid() && isPrivateDirectory(directory.get(), user)) return directory;

  fs::path lockFile = realPath;
  lockFile += ".lock";
  // Never a link, and never waiting on a FIFO someone put there.
  support::FileDescriptor lock(
      ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock.valid() && isPrivateFile(lock.get(), user)) return lock;
  return {};
}

}  // namespace norvo::platform::keychain
