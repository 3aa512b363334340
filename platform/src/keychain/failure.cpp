#include "failure.hpp"

#include <sqlite3.h>

#include <cerrno>

namespace norvo::platform::keychain {

KeychainProblem problemOfSystemError(int error) noexcept {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return KeychainProblem::full;
    case EROFS:
      return KeychainProblem::readOnly;
    case ENOMEM:
      return KeychainProblem::outOfMemory;
    case EIO:
      return KeychainProblem::ioError;
    default:
      return KeychainProblem::cannotOpen;
  }
}

KeychainProblem problemOfCreation(int error) noexcept {
  const KeychainProblem problem = problemOfSystemError(error);
  return problem == KeychainProblem::cannotOpen ? KeychainProblem::cannotCreate : problem;
}

KeychainProblem problemOfSqlite(int code, int systemError) noexcept {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return KeychainProblem::locked;
    case SQLITE_READONLY:
      return KeychainProblem::readOnly;
    case SQLITE_FULL:
      return KeychainProblem::full;
    case SQLITE_NOTADB:
    case SQLITE_ERROR:  // a statement that does not fit the file's tables: another layout
      return KeychainProblem::notAKeychain;
    case SQLITE_CORRUPT:
      return KeychainProblem::damaged;
    case SQLITE_NOMEM:
      return KeychainProblem::outOfMemory;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return KeychainProblem::cannotOpen;
    case SQLITE_IOERR:
      // A write or sync that failed for want of space or of a writable file system.
      if (systemError == ENOSPC || systemError == EDQUOT) return KeychainProblem::full;
      if (systemError == EROFS) return KeychainProblem::readOnly;
      return KeychainProblem::ioError;
    default:
      return KeychainProblem::other;
  }
}

KeychainFailure failureOf(KeychainProblem problem, const std::filesystem::path& file,
                          int systemError, int sqliteCode, std::uint32_t mode) {
  return KeychainFailure{file, problem, sqliteCode, systemError, mode};
}

KeychainFailure failureOf(const sqlite::Error& error, const std::filesystem::path& file) {
  return failureOf(problemOfSqlite(error.code, error.systemError), file, error.systemError,
                   error.code);
}

}  // namespace norvo::platform::keychain
