#include "open_keychain.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "creation.hpp"
#include "failure.hpp"
#include "lock_place.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "private_file.hpp"

namespace norvo::platform::keychain {

namespace fs = std::filesystem;

std::expected<std::optional<Lease>, KeychainFailure> openKeychain(
    ConnectionPool& pool, const fs::path& file, std::chrono::milliseconds busyTimeout,
    Access access, OpenMode mode) {
  if (file.empty()) return fail(KeychainProblem::noPath, file);
  if (mode == OpenMode::create) {
    if (auto made = makePrivateDirectories(file.parent_path()); !made)
      return std::unexpected(std::move(made.error()));
    if (auto created = createKeychainFile(file, busyTimeout); !created)
      return std::unexpected(std::move(created.error()));
  }
  // Asked once per call: every system call counts at this rate of calls.
  const uid_t user = ::geteuid();
  auto identity = checkPrivateFile(file, user);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) {
    if (mode == OpenMode::create) return fail(KeychainProblem::cannotCreate, file, ENOENT);
    return std::nullopt;
  }

  if (auto lease = pool.takeIdle(file, **identity, access)) {
    lease->connection().db.setBusyTimeout(busyTimeout);
    // Refused now, the connection is still kept for later calls.
    if (auto companions = checkCompanions(lease->connection().realPath, user); !companions)
      return std::unexpected(std::move(companions.error()));
    return lease;
  }

  std::error_code error;
  fs::path realPath = fs::canonical(file, error);
  if (error) return fail(KeychainProblem::cannotOpen, file, error.value());
  // Refused companions are refused before SQLite opens them.
  if (auto companions = checkCompanions(realPath, user); !companions)
    return std::unexpected(std::move(companions.error()));
  support::FileDescriptor lockPlace = openLockPlace(realPath, user);
  auto db = openDatabase(file, busyTimeout, access);
  if (!db) return std::unexpected(std::move(db.error()));
  return pool.lease(std::make_unique<KeychainConnection>(KeychainConnection{
      file, access, **identity, std::move(realPath), std::move(lockPlace), false, std::move(*db)}));
}

}  // namespace norvo::platform::keychain
