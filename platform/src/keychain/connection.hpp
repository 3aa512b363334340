#pragma once

/// A connection to a keychain file: how it is opened, how it is settled at the start of its
/// first call, and what a call needs to know to trust it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "norvo/platform/keychain.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "private_file.hpp"
#include "sqlite.hpp"

namespace norvo::platform::keychain {

/// What a connection is for. A reading connection is opened read-only, so that it works on a
/// read-only file system, with the smallest caches and no memory map: it serves one short
/// transaction at a time.
enum class Access { read, write };

/// A connection kept between calls, with what tells whether it may serve the next one.
struct KeychainConnection {
  std::string path;  ///< the keychain's file, as the Keychain names it
  Access access = Access::read;
  FileIdentity identity;              ///< the file the name led to when it was opened
  std::filesystem::path realPath;     ///< where SQLite keeps the companions
  support::FileDescriptor lockPlace;  ///< locked during each call (`openLockPlace`); may be none
  bool settled = false;               ///< whether `settle` has run on it
  sqlite::Connection db;
};

/// Opens an existing database file. SQLite is never let create a file itself, which would
/// give it the umask's modes. A connection for writing is refused on a file the system opened
/// read-only for us.
std::expected<sqlite::Connection, KeychainFailure> openDatabase(
    const std::filesystem::path& file, std::chrono::milliseconds busyTimeout, Access access);

/// Settles a new connection at the start of its first call. These statements read the file,
/// and any read may find a journal and roll it back into the file: so they run only under the
/// call lock, like every call. A reading connection gets the smallest caches and no
/// memory map; a writing one the rollback journal, which also turns a keychain of an earlier
/// version, kept in WAL mode, back. The default synchronous level stays, so a committed item
/// survives a crash.
std::expected<void, sqlite::Error> settle(sqlite::Connection& db, Access access) noexcept;

}  // namespace norvo::platform::keychain
