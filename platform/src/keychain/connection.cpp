#include "connection.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "failure.hpp"

namespace norvo::platform::keychain {

std::expected<sqlite::Connection, KeychainFailure> openDatabase(
    const std::filesystem::path& file, std::chrono::milliseconds busyTimeout, Access access) {
  auto db =
      sqlite::Connection::open(file, access == Access::read ? sqlite::Connection::Mode::readOnly
                                                            : sqlite::Connection::Mode::readWrite);
  if (!db) return fail(db.error(), file);
  db->setBusyTimeout(busyTimeout);
  if (access == Access::read) {
    db->disableLookaside();
    return std::move(*db);
  }
  if (db->isReadOnly()) {
    const int error = ::access(file.c_str(), W_OK) != 0 ? errno : EROFS;
    return fail(KeychainProblem::readOnly, file, error, SQLITE_READONLY);
  }
  return std::move(*db);
}

std::expected<void, sqlite::Error> settle(sqlite::Connection& db, Access access) noexcept {
  if (access == Access::read) {
    if (auto set = db.execute("PRAGMA cache_size = 16"); !set) return set;
    return db.execute("PRAGMA mmap_size = 0");
  }
  auto journal = db.stepOnce("PRAGMA journal_mode = DELETE");
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return std::unexpected(db.error(SQLITE_DONE));  // no mode answered
  return {};
}

}  // namespace norvo::platform::keychain
