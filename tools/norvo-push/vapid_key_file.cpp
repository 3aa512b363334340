#include "vapid_key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/read_some.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::cli {
namespace {

// A PEM key of P-256 is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024;

Failure usage(std::string message) { return {exitStatus::usage, std::move(message)}; }

}  // namespace

Result<VapidKey> readVapidKeyFile(const std::string& path) {
  // Non-blocking, so that a FIFO given as key file cannot hang us before the type check.
  support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid())
    return std::unexpected(usage("cannot read key file " + path + ": " + std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(usage("key file " + path + " is not a regular file"));
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected(usage("key file " + path +
                                 " is accessible by group or others; make it private with: "
                                 "chmod 600 " +
                                 path));
  if (status.st_size > static_cast<off_t>(kMaxKeyFileSize))
    return std::unexpected(usage("key file " + path + " is too large to hold a key"));
  // The text is the key: read straight into wiped memory.
  platform::SecretText text;
  const std::span<char> room = text.extend(kMaxKeyFileSize + 1);
  std::size_t size = 0;
  while (size < room.size()) {
    const auto got = support::readSome(file.get(), room.subspan(size));
    if (!got)
      return std::unexpected(
          usage("cannot read key file " + path + ": " + std::strerror(got.error())));
    if (*got == 0) break;
    size += *got;
  }
  text.truncate(size);
  auto key = VapidKey::fromPem(text.reveal());
  if (!key)
    return std::unexpected(
        usage("key file " + path + " holds no unencrypted P-256 private key in PEM"));
  return std::move(*key);
}

Result<void> writeNewVapidKeyFile(const std::string& path, const VapidKey& key) {
  // O_EXCL makes "must not exist" and the creation one step; it also refuses any link.
  support::FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    const int error = errno;
    if (error == EEXIST)
      return std::unexpected(
          usage("key file " + path + " already exists; a key is never overwritten"));
    return std::unexpected(Failure{exitStatus::system,
                                   "cannot create key file " + path + ": " + std::strerror(error)});
  }
  const platform::SecretText pem = key.pem();
  // The umask may only take bits away; make the mode exactly 0600 all the same.
  const bool written = !pem.empty() && ::fchmod(file.get(), 0600) == 0 &&
                       support::writeAll(file.get(), pem.reveal()) && ::fsync(file.get()) == 0;
  const int error = errno;
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(
        Failure{exitStatus::system, "cannot write key file " + path + ": " + std::strerror(error)});
  }
  return {};
}

}  // namespace norvo::cli
