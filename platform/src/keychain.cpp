#include "norvo/platform/keychain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace norvo::platform {
namespace {

namespace fs = std::filesystem;

// ---- Thin RAII over the sqlite3 C API; deleters never throw. ----

struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement prepare(sqlite3* db, std::string_view sql) noexcept {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// ---- Why a call failed ----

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

// The cause of a call's failure, for the observer: the first failure a call meets is the
// cause, what follows from it is not.
class FailureRecord {
 public:
  std::int32_t fail(KeychainProblem problem, const fs::path& file, int systemError = 0,
                    int sqliteCode = 0, std::uint32_t mode = 0) noexcept {
    if (!failure_) {
      try {
        failure_ = KeychainFailure{file, problem, sqliteCode, systemError, mode};
      } catch (...) {  // no memory for the record: the status still tells
      }
    }
    return KeychainStatus::notAvailable;
  }

  // A failure of SQLite on `db` (which may be null). Every failure of the database reads as
  // an unusable keychain, except a value too large to store, which is the caller's doing.
  std::int32_t sqlite(sqlite3* db, int code, const fs::path& file) noexcept {
    if (code == SQLITE_TOOBIG) return KeychainStatus::param;
    const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
    return fail(problemOfSqlite(code, systemError), file, systemError, code);
  }

  // A failed system call, from errno.
  std::int32_t system(const fs::path& file, KeychainProblem problem) noexcept {
    return fail(problem, file, errno);
  }

  const std::optional<KeychainFailure>& failure() const noexcept { return failure_; }
  void clear() noexcept { failure_.reset(); }

 private:
  std::optional<KeychainFailure> failure_;
};

/// Runs statements that answer no rows (the table's creation).
int execute(sqlite3* db, const char* sql) noexcept {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/// The prepared statements of one connection, kept with it by their (constant) texts, so
/// that a connection kept open between calls prepares each text once.
class StatementCache {
 public:
  /// The statement of `sql`, ready to bind and step; null when it cannot be prepared.
  sqlite3_stmt* get(sqlite3* db, std::string_view sql) noexcept {
    for (const auto& [text, statement] : entries_)
      if (text.data() == sql.data() || text == sql) return statement.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    Statement statement(raw);
    try {
      entries_.emplace_back(sql, std::move(statement));
    } catch (...) {  // not kept: finalized here
      return nullptr;
    }
    return raw;
  }

 private:
  std::vector<std::pair<std::string_view, Statement>> entries_;
};

/// One use of a cached statement: reset and cleared when the use ends, so that it holds no
/// lock and no pointer into the caller's memory afterwards.
class StatementUse {
 public:
  StatementUse(StatementCache& cache, sqlite3* db, std::string_view sql) noexcept
      : statement_(cache.get(db, sql)) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { finish(); }

  sqlite3_stmt* get() const noexcept { return statement_; }
  explicit operator bool() const noexcept { return statement_ != nullptr; }

  void finish() noexcept {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    statement_ = nullptr;
  }

 private:
  sqlite3_stmt* statement_;
};

/// Runs a cached statement that answers no rows; SQLITE_OK when it ran to its end.
int run(StatementCache& cache, sqlite3* db, std::string_view sql) noexcept {
  StatementUse statement(cache, db, sql);
  if (!statement) return sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : SQLITE_ERROR;
  const int code = sqlite3_step(statement.get());
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

/// One transaction; rolls back in its destructor unless committed.
class Transaction {
 public:
  enum class Kind { read, write };

  // Writers take the write lock up front (BEGIN IMMEDIATE), so they wait for each other
  // under the busy timeout instead of failing when a read turns into a write.
  Transaction(sqlite3* db, StatementCache& statements, Kind kind) noexcept
      : db_(db),
        statements_(statements),
        beginCode_(run(statements, db, kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN")) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (beginCode_ == SQLITE_OK && !committed_) run(statements_, db_, "ROLLBACK");
  }

  int beginCode() const noexcept { return beginCode_; }

  int commit() noexcept {
    const int code = run(statements_, db_, "COMMIT");
    committed_ = code == SQLITE_OK;
    return code;
  }

 private:
  sqlite3* db_;
  StatementCache& statements_;
  int beginCode_;
  bool committed_ = false;
};

// ---- The table. ----

// An item without access group is stored with '' so that it takes part in the uniqueness
// of (class, service, access group, account): SQLite treats NULLs in a UNIQUE constraint as
// distinct, which would let two group-less items share an account.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS items ("
    " class TEXT NOT NULL,"
    " service TEXT NOT NULL,"
    " access_group TEXT NOT NULL,"
    " account TEXT NOT NULL,"
    " data BLOB NOT NULL,"
    " accessibility TEXT NOT NULL,"
    " UNIQUE (class, service, access_group, account));"
    // Finds an account when no group is named (the unique index needs the group first).
    "CREATE INDEX IF NOT EXISTS items_by_account ON items (class, service, account)";

constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'";

// One text per shape of query, [with group][with account], so that SQLite can find a named
// account through an index instead of reading every item. ?3 is the group and ?4 the
// account; a query that leaves one out matches every group or every account. Reading every
// item goes straight through the table in insertion order ("NOT INDEXED"): through the index,
// SQLite would sort all items, their data included, by rowid.
constexpr std::string_view kSelect[2][2] = {
    {"SELECT service, access_group, account, accessibility, data FROM items NOT INDEXED"
     " WHERE class = ?1 AND service = ?2 ORDER BY rowid LIMIT ?5",
     "SELECT service, access_group, account, accessibility, data FROM items"
     " WHERE class = ?1 AND service = ?2 AND account = ?4 ORDER BY rowid LIMIT ?5"},
    {"SELECT service, access_group, account, accessibility, data FROM items NOT INDEXED"
     " WHERE class = ?1 AND service = ?2 AND access_group = ?3 ORDER BY rowid LIMIT ?5",
     "SELECT service, access_group, account, accessibility, data FROM items"
     " WHERE class = ?1 AND service = ?2 AND access_group = ?3 AND account = ?4"
     " ORDER BY rowid LIMIT ?5"},
};
constexpr std::string_view kUpdate[2][2] = {
    {"UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2",
     "UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND account = ?4"},
    {"UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND access_group = ?3",
     "UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND access_group = ?3"
     " AND account = ?4"},
};
constexpr std::string_view kDelete[2][2] = {
    {"DELETE FROM items WHERE class = ?1 AND service = ?2",
     "DELETE FROM items WHERE class = ?1 AND service = ?2 AND account = ?4"},
    {"DELETE FROM items WHERE class = ?1 AND service = ?2 AND access_group = ?3",
     "DELETE FROM items WHERE class = ?1 AND service = ?2 AND access_group = ?3"
     " AND account = ?4"},
};

// The text for the shape of `query`.
std::string_view forQuery(const std::string_view (&texts)[2][2], const KeychainQuery& query) {
  return texts[query.accessGroup ? 1 : 0][query.account ? 1 : 0];
}

constexpr std::string_view kInsert =
    "INSERT INTO items (class, service, access_group, account, data, accessibility)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view classText(KeychainItemClass itemClass) noexcept {
  switch (itemClass) {
    case KeychainItemClass::genericPassword:
      return "genericPassword";
  }
  return "";
}

int bindText(sqlite3_stmt* statement, int index, std::string_view text) noexcept {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
}

int bindBlob(sqlite3_stmt* statement, int index, ByteView bytes) noexcept {
  // A null pointer would bind NULL, not an empty blob.
  if (bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

// Binds ?1 and ?2, and ?3 and ?4 when the query names them (its text holds them then).
int bindMatch(sqlite3_stmt* statement, const KeychainQuery& query) noexcept {
  int code = bindText(statement, 1, classText(query.itemClass));
  if (code == SQLITE_OK) code = bindText(statement, 2, query.service);
  if (code == SQLITE_OK && query.accessGroup) code = bindText(statement, 3, *query.accessGroup);
  if (code == SQLITE_OK && query.account) code = bindText(statement, 4, *query.account);
  return code;
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

SecretBytes columnBlob(sqlite3_stmt* statement, int column) {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  if (blob == nullptr) return {};
  return SecretBytes(blob, blob + size);
}

// ---- The file: where it is, and whether it is ours alone. ----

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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// What identifies a file whatever name it has: a file put in the keychain's place is
// another keychain.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& info) noexcept { return {info.st_dev, info.st_ino}; }

enum class FileState { missing, usable, refused };

// Usable only when it is a regular file of `user` (this process's effective user) that group
// and others can neither read nor write: like a private key, the keychain is refused rather
// than used or fixed. `info` receives what stat found; a refusal is recorded with its reason.
FileState privateFileState(const fs::path& file, uid_t user, struct stat& info,
                           FailureRecord& record) noexcept {
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileState::missing;
    record.system(file, KeychainProblem::cannotOpen);
    return FileState::refused;
  }
  const auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  if (!S_ISREG(info.st_mode))
    record.fail(KeychainProblem::notAFile, file, 0, 0, mode);
  else if (info.st_uid != user)
    record.fail(KeychainProblem::foreignOwner, file, 0, 0, mode);
  else if ((info.st_mode & 077) != 0)
    record.fail(KeychainProblem::exposed, file, 0, 0, mode);
  else
    return FileState::usable;
  return FileState::refused;
}

// The companions SQLite may keep beside the database (named after its real path) hold item
// data too: each must be missing or private. -wal and -shm are only ever left by keychains
// of earlier versions, which kept a write-ahead log.
bool companionsArePrivate(const fs::path& realPath, uid_t user, FailureRecord& record) {
  struct stat info {};
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path companion = realPath;
    companion += suffix;
    if (privateFileState(companion, user, info, record) == FileState::refused) return false;
  }
  return true;
}

KeychainProblem problemOfCreation(int error) noexcept {
  const KeychainProblem problem = problemOfSystemError(error);
  return problem == KeychainProblem::cannotOpen ? KeychainProblem::cannotCreate : problem;
}

// Creates the missing directories of `directory`, each 0700 whatever the umask.
bool makePrivateDirectories(const fs::path& directory, FailureRecord& record) {
  if (directory.empty()) return true;
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    record.fail(KeychainProblem::notAFile, directory, ENOTDIR);
    return false;
  }
  if (errno != ENOENT) {
    record.system(directory, KeychainProblem::cannotOpen);
    return false;
  }
  const fs::path parent = directory.parent_path();
  if (parent != directory && !makePrivateDirectories(parent, record)) return false;
  if (::mkdir(directory.c_str(), 0700) != 0) {
    const int error = errno;
    // Another process may have made it meanwhile.
    if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return true;
    record.fail(problemOfCreation(error), directory, error);
    return false;
  }
  if (::chmod(directory.c_str(), 0700) != 0) {
    record.system(directory, KeychainProblem::cannotCreate);
    return false;
  }
  return true;
}

// ---- Connections, kept open between calls. ----
//
// Opening a connection is most of the cost of a call: SQLite reads the schema. So a
// connection outlives its call and serves the next call on the same file, from any Keychain
// of the process, one call at a time. No item is cached: every call runs in a transaction of
// its own, which sees all that any connection of any process committed before it began.
//
// The file is one the user may delete, or replace with a copy (a restore), while processes
// that have it open keep running. That decides three things:
// - The journal is a rollback journal, not a write-ahead log. A log and its index are
//   separate files named after the keychain, which outlive the keychain they belong to and
//   which connections keep open between calls: after a delete or a restore, a connection to
//   the new file adopts the old file's log (deleted items come back) and a connection to the
//   old file checkpoints into, truncates or deletes what now belongs to the new one (a restored
//   file is cut down). A rollback journal exists only while a write is under way.
// - A connection serves a call only while the keychain's name still leads to the file it
//   was opened on; a write checks this again once it holds the write lock, and starts again
//   on the file now in place when it does not (or when SQLite finds its file deleted), so it
//   never writes a file the user has removed or put aside. (A write already under way when
//   the file is replaced ends in the old file, as if it had come just before.)
// - Every call holds a lock on the keychain's directory: shared to read, exclusive to write.
//   SQLite locks the file, not its name, so a writer still busy with the old file and a
//   connection to the new one do not exclude each other, and the new one would take the
//   journal the old writer keeps under the shared name for a crashed write's and roll it into
//   the new file. The directory lock makes them wait for each other.
// What stays: a journal left by a writer that died before the user replaced the file is
// taken for the new file's; nothing can tell whose it is.

enum class Access { read, write };

// Opens an existing database file. SQLite is never let create a file itself, which would
// give it the umask's modes. A connection that only reads is opened read-only, so that it
// works on a read-only file system, with the smallest caches and no memory map: it serves one
// short transaction at a time.
Database openDatabase(const fs::path& file, std::chrono::milliseconds busyTimeout, Access access,
                      FailureRecord& record) {
  sqlite3* raw = nullptr;
  const int flags =
      (access == Access::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  const int openCode = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (openCode != SQLITE_OK) {
    record.sqlite(db.get(), openCode, file);
    return nullptr;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  const long long timeoutMs = busyTimeout.count();
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<long long>(timeoutMs, 0, INT_MAX)));

  if (access == Access::read) {
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    return db;
  }
  // A file the system opened read-only for us cannot take a write.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    const int error = ::access(file.c_str(), W_OK) != 0 ? errno : EROFS;
    record.fail(KeychainProblem::readOnly, file, error, SQLITE_READONLY);
    return nullptr;
  }
  return db;
}

// Settles a new connection at the start of its first call. These statements read the file,
// and any read may find a journal and roll it back into the file: so they run only under the
// directory lock, like every call (see above). A reading connection gets the smallest caches
// and no memory map; a writing one the rollback journal, which also turns a keychain of an
// earlier version, kept in WAL mode, back. The default synchronous level stays, so a
// committed item survives a crash.
int settle(sqlite3* db, Access access) noexcept {
  if (access == Access::read) {
    for (const char* pragma : {"PRAGMA cache_size = 16", "PRAGMA mmap_size = 0"})
      if (int code = execute(db, pragma); code != SQLITE_OK) return code;
    return SQLITE_OK;
  }
  Statement journal = prepare(db, "PRAGMA journal_mode = DELETE");
  const int code = journal ? sqlite3_step(journal.get()) : sqlite3_extended_errcode(db);
  return code == SQLITE_ROW ? SQLITE_OK : code;
}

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
bool syncDirectory(const fs::path& directory) {
  FileDescriptor fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Unless the keychain exists, builds one aside under a temporary name (0600, the table made,
// written and synced) and links it into place only when every step succeeded, so that no
// process ever opens a half-made keychain, and a creation that fails (a full file system)
// leaves no file at all. Whoever links first wins; the others use theirs.
bool createKeychainFile(const fs::path& file, std::chrono::milliseconds busyTimeout,
                        FailureRecord& record) {
  removeLeftovers(file);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 || errno != ENOENT) return true;  // checked later
  std::string temporary = file.string() + ".new-" + std::to_string(::getpid()) + "-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    record.fail(problemOfCreation(error), file.parent_path(), error);
    return false;
  }
  bool made = ::fchmod(fd.get(), 0600) == 0;  // whatever the umask took away
  if (!made) record.system(file, KeychainProblem::cannotCreate);
  if (made) {
    Database db = openDatabase(temporary, busyTimeout, Access::write, record);
    made = db != nullptr;
    if (made) {
      const int code = execute(db.get(), kCreateTable);
      if (code != SQLITE_OK) made = record.sqlite(db.get(), code, file) == KeychainStatus::success;
    }
    // Nothing is pending in a rollback-journal database after its commit; a close that still
    // fails is a failure all the same.
    if (db) {
      const int code = sqlite3_close(db.release());
      if (made && code != SQLITE_OK) made = record.sqlite(nullptr, code, file) == 0;
    }
  }
  if (made && ::fsync(fd.get()) != 0) {
    const int error = errno;
    made = false;
    record.fail(problemOfSystemError(error) == KeychainProblem::cannotOpen
                    ? KeychainProblem::ioError
                    : problemOfSystemError(error),
                file, error);
  }
  if (made && ::link(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    made = error == EEXIST;  // another process made it first: theirs is the keychain
    if (!made) record.fail(problemOfCreation(error), file, error);
  }
  for (const char* suffix : {"", "-journal"}) ::unlink((temporary + suffix).c_str());
  // The file in place is whole whatever happens now; only where its name lands is unsure.
  if (made && !syncDirectory(file.parent_path())) record.system(file, KeychainProblem::ioError);
  return made;
}

// A connection, the file it was opened on, and that file's directory.
struct OpenConnection {
  std::string path;  ///< as the keychain names its file
  Access access = Access::read;
  FileIdentity identity;     ///< the file the name led to when it was opened
  fs::path realPath;         ///< where SQLite keeps the companions
  FileDescriptor directory;  ///< locked during each call (see above)
  bool settled = false;      ///< whether `settle` has run on it
  Database db;
  StatementCache statements;  ///< declared after `db`: finalized before it is closed
};

// The connections between calls. Made once and never destroyed, since a call may still be
// running on another thread when the process ends; it closes what it holds at exit instead.
// It also closes them before the process forks: a child must not inherit SQLite's record of
// connections whose file locks stay with the parent, nor a directory whose lock it would share.
class ConnectionPool {
 public:
  static ConnectionPool& instance() {
    static ConnectionPool* const pool = [] {
      auto* made = new ConnectionPool;
      std::atexit([] { instance().closeIdle(/*forGood=*/true); });
      // The lock is held across fork(), so the child's copy is never left locked.
      ::pthread_atfork([] { instance().lockForFork(); }, [] { instance().mutex_.unlock(); },
                       [] { instance().mutex_.unlock(); });
      return made;
    }();
    return *pool;
  }

  // The idle connection with this access to this very file, if there is one. Idle
  // connections whose path now names another file are closed.
  std::unique_ptr<OpenConnection> take(const std::string& path, FileIdentity file, Access access) {
    std::unique_ptr<OpenConnection> found;
    std::vector<std::unique_ptr<OpenConnection>> stale;  // closed after the lock is released
    std::lock_guard guard(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->path != path) {
        ++it;
      } else if ((*it)->identity != file) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else if (!found && (*it)->access == access) {
        found = std::move(*it);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  // Counts a connection handed to a call; `giveBack` ends the count.
  void noteLeased() noexcept {
    std::lock_guard guard(mutex_);
    ++leased_;
  }

  // Keeps a connection for the next call, unless it is to be closed (it served a file that is
  // no longer the keychain, or it is in the middle of a transaction after a rollback that
  // failed) or the pool is closed; the oldest idle one goes when too many are.
  void giveBack(std::unique_ptr<OpenConnection> connection, bool keep) noexcept {
    std::unique_ptr<OpenConnection> evicted;  // closed after the lock is released
    std::unique_lock guard(mutex_);
    if (--leased_ == 0) noLeases_.notify_all();
    if (!keep || closed_ || sqlite3_get_autocommit(connection->db.get()) == 0) {
      guard.unlock();
      return;
    }
    try {
      idle_.push_back(std::move(connection));
    } catch (...) {
      return;
    }
    if (idle_.size() > kMaxIdle) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  void closeIdle(bool forGood) noexcept {
    std::vector<std::unique_ptr<OpenConnection>> closing;  // closed after the lock is released
    std::lock_guard guard(mutex_);
    closing.swap(idle_);
    if (forGood) closed_ = true;
  }

 private:
  ConnectionPool() = default;

  // Waits until no call holds a connection, so the child inherits no connection in use (and
  // none of SQLite's lock records for it, nor a locked directory); idle ones are closed. The
  // lock stays held across fork() and is released in both processes afterwards.
  void lockForFork() noexcept {
    std::unique_lock guard(mutex_);
    noLeases_.wait(guard, [this] { return leased_ == 0; });
    guard.release();
    idle_.clear();
  }

  // A few, for calls on several threads at once; each holds two file descriptors.
  static constexpr std::size_t kMaxIdle = 4;

  std::mutex mutex_;
  std::condition_variable noLeases_;
  std::vector<std::unique_ptr<OpenConnection>> idle_;  // most recently used last
  std::size_t leased_ = 0;                             // connections held by calls now
  bool closed_ = false;
};

// A connection for one call, given back to the pool when the call ends (after its
// statements and its transaction, which are declared after it).
class Lease {
 public:
  Lease() noexcept = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(std::unique_ptr<OpenConnection> connection) noexcept {
    release();
    if (connection) ConnectionPool::instance().noteLeased();
    connection_ = std::move(connection);
    keep_ = true;
    return *this;
  }
  ~Lease() { release(); }

  sqlite3* db() const noexcept { return connection_->db.get(); }
  StatementCache& statements() const noexcept { return connection_->statements; }
  const OpenConnection& connection() const noexcept { return *connection_; }
  void markSettled() noexcept { connection_->settled = true; }
  // Closes the connection when the call ends instead of keeping it.
  void discard() noexcept { keep_ = false; }

 private:
  void release() noexcept {
    if (connection_) ConnectionPool::instance().giveBack(std::move(connection_), keep_);
  }

  std::unique_ptr<OpenConnection> connection_;
  bool keep_ = true;
};

// The lock on the keychain's directory for one call (see above): taken after the lease and
// given up before it, so that no fork() inherits it. Waits up to the busy timeout.
class DirectoryLock {
 public:
  explicit DirectoryLock(int fd) noexcept : fd_(fd) {}
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
      unlock();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~DirectoryLock() { unlock(); }

  // The lock, or none when another process held it beyond the timeout (recorded).
  static std::optional<DirectoryLock> take(const OpenConnection& connection, Access access,
                                           std::chrono::milliseconds busyTimeout,
                                           FailureRecord& record) {
    const int fd = connection.directory.get();
    const int operation = (access == Access::write ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
    std::chrono::microseconds pause{100};
    while (::flock(fd, operation) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        record.fail(errno == EWOULDBLOCK ? KeychainProblem::locked : KeychainProblem::ioError,
                    connection.path, errno);
        return std::nullopt;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds{10000});
    }
    return DirectoryLock(fd);
  }

 private:
  void unlock() noexcept {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

  int fd_;
};

enum class OpenMode { existing, create };

// Checks the file and leases a connection to it: the idle one to this file, or a new one.
std::int32_t openKeychain(const fs::path& file, std::chrono::milliseconds busyTimeout,
                          Access access, OpenMode mode, Lease& lease, FailureRecord& record) {
  if (file.empty()) return record.fail(KeychainProblem::noPath, file);
  if (mode == OpenMode::create && (!makePrivateDirectories(file.parent_path(), record) ||
                                   !createKeychainFile(file, busyTimeout, record)))
    return KeychainStatus::notAvailable;
  // Asked once per call: every system call counts at this rate of calls.
  const uid_t user = ::geteuid();
  struct stat info {};
  switch (privateFileState(file, user, info, record)) {
    case FileState::missing:
      return mode == OpenMode::create ? record.fail(KeychainProblem::cannotCreate, file, ENOENT)
                                      : KeychainStatus::itemNotFound;
    case FileState::refused:
      return KeychainStatus::notAvailable;
    case FileState::usable:
      break;
  }

  if (auto connection = ConnectionPool::instance().take(file, identityOf(info), access)) {
    sqlite3_busy_timeout(connection->db.get(),
                         static_cast<int>(std::clamp<long long>(busyTimeout.count(), 0, INT_MAX)));
    const bool companionsPrivate = companionsArePrivate(connection->realPath, user, record);
    lease = std::move(connection);  // kept for later calls even when refused now
    return companionsPrivate ? KeychainStatus::success : KeychainStatus::notAvailable;
  }

  std::error_code error;
  fs::path realPath = fs::canonical(file, error);
  if (error) return record.fail(KeychainProblem::cannotOpen, file, error.value());
  // Refused companions are refused before SQLite opens them.
  if (!companionsArePrivate(realPath, user, record)) return KeychainStatus::notAvailable;
  const fs::path directoryPath = realPath.parent_path();
  FileDescriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return record.system(directoryPath, KeychainProblem::cannotOpen);
  Database db = openDatabase(file, busyTimeout, access, record);
  if (!db) return KeychainStatus::notAvailable;
  auto connection = std::make_unique<OpenConnection>();
  connection->path = file;
  connection->access = access;
  connection->identity = identityOf(info);
  connection->realPath = std::move(realPath);
  connection->directory = std::move(directory);
  connection->db = std::move(db);
  lease = std::move(connection);
  return KeychainStatus::success;
}

// Whether the items table exists; none when the database cannot tell.
std::optional<bool> tableExists(const Lease& lease, FailureRecord& record) noexcept {
  StatementUse statement(lease.statements(), lease.db(), kTableExists);
  if (!statement) {
    record.sqlite(lease.db(), sqlite3_extended_errcode(lease.db()), lease.connection().path);
    return std::nullopt;
  }
  const int code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  record.sqlite(lease.db(), code, lease.connection().path);
  return std::nullopt;
}

// A call's connection, its lock on the directory and its transaction, ended in the reverse
// order: the transaction, then the lock, then the lease.
struct OpenedCall {
  Lease lease;
  std::optional<DirectoryLock> directoryLock;
  std::optional<Transaction> transaction;

  void end() noexcept {
    transaction.reset();
    directoryLock.reset();
    lease = nullptr;
  }
};

// Whether the failure is that the file was gone by the time it was opened.
bool vanished(const FailureRecord& record) noexcept {
  const auto& failure = record.failure();
  return failure && failure->problem == KeychainProblem::cannotOpen &&
         failure->systemError == ENOENT;
}

// Leases a connection, locks the directory and begins the call's transaction. A write
// checks, once it holds the write lock, that the keychain's name still leads to the file it
// is about to change, and starts again on the file now there when it does not.
std::int32_t beginCall(const fs::path& file, std::chrono::milliseconds busyTimeout, Access access,
                       OpenMode mode, OpenedCall& call, FailureRecord& record) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const std::int32_t opened = openKeychain(file, busyTimeout, access, mode, call.lease, record);
    if (opened == KeychainStatus::notAvailable && attempt < kAttempts && vanished(record)) {
      record.clear();  // deleted between its checks and its opening: as if deleted before
      call.end();
      continue;
    }
    if (opened != KeychainStatus::success) return opened;
    call.directoryLock = DirectoryLock::take(call.lease.connection(), access, busyTimeout, record);
    if (!call.directoryLock) return KeychainStatus::notAvailable;
    if (!call.lease.connection().settled) {
      if (int code = settle(call.lease.db(), access); code != SQLITE_OK)
        return record.sqlite(call.lease.db(), code, file);
      call.lease.markSettled();
    }
    call.transaction.emplace(
        call.lease.db(), call.lease.statements(),
        access == Access::write ? Transaction::Kind::write : Transaction::Kind::read);
    if (call.transaction->beginCode() != SQLITE_OK)
      return record.sqlite(call.lease.db(), call.transaction->beginCode(), file);
    if (access == Access::read) return KeychainStatus::success;

    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && identityOf(info) == call.lease.connection().identity)
      return KeychainStatus::success;
    // Deleted or replaced since the connection was chosen: this one serves no more calls.
    call.lease.discard();
    call.end();
    if (attempt == kAttempts) return record.fail(KeychainProblem::locked, file, EAGAIN);
  }
}

// Begins the call on an existing items table: itemNotFound when there is no file or no table
// yet (nothing to find, update or delete).
std::int32_t beginOnExisting(const fs::path& file, std::chrono::milliseconds busyTimeout,
                             Access access, OpenedCall& call, FailureRecord& record) {
  if (auto status = beginCall(file, busyTimeout, access, OpenMode::existing, call, record);
      status != KeychainStatus::success)
    return status;
  const auto exists = tableExists(call.lease, record);
  if (!exists) return KeychainStatus::notAvailable;
  return *exists ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

bool queryIsAccepted(const KeychainQuery& query) noexcept {
  return query.useDataProtectionKeychain;
}

// Runs an UPDATE or DELETE of the matching items in one write transaction.
std::int32_t changeMatching(const fs::path& file, std::chrono::milliseconds busyTimeout,
                            const KeychainQuery& query, std::string_view sql,
                            std::optional<ByteView> data, FailureRecord& record) {
  if (!queryIsAccepted(query)) return KeychainStatus::param;
  OpenedCall call;
  if (auto status = beginOnExisting(file, busyTimeout, Access::write, call, record);
      status != KeychainStatus::success)
    return status;
  sqlite3* db = call.lease.db();
  StatementUse statement(call.lease.statements(), db, sql);
  if (!statement) return record.sqlite(db, sqlite3_extended_errcode(db), file);
  int code = bindMatch(statement.get(), query);
  if (code == SQLITE_OK && data) code = bindBlob(statement.get(), 5, *data);
  if (code != SQLITE_OK) return record.sqlite(db, code, file);
  code = sqlite3_step(statement.get());
  if (code != SQLITE_DONE) return record.sqlite(db, code, file);
  const int changed = sqlite3_changes(db);
  statement.finish();
  if (changed == 0) return KeychainStatus::itemNotFound;
  code = call.transaction->commit();
  return code == SQLITE_OK ? KeychainStatus::success : record.sqlite(db, code, file);
}

// copyMatching with connections of the given access.
KeychainCopyResult readMatching(const fs::path& file, std::chrono::milliseconds busyTimeout,
                                const KeychainQuery& query, Access access, FailureRecord& record) {
  OpenedCall call;
  if (auto status = beginOnExisting(file, busyTimeout, access, call, record);
      status != KeychainStatus::success)
    return {status, {}};
  sqlite3* db = call.lease.db();
  StatementUse statement(call.lease.statements(), db, forQuery(kSelect, query));
  if (!statement) return {record.sqlite(db, sqlite3_extended_errcode(db), file), {}};
  const bool all = query.matchLimit == KeychainMatchLimit::all;
  int code = bindMatch(statement.get(), query);
  if (code == SQLITE_OK) code = sqlite3_bind_int(statement.get(), 5, all ? -1 : 1);
  if (code != SQLITE_OK) return {record.sqlite(db, code, file), {}};

  std::vector<KeychainItem> items;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    KeychainItem item;
    item.service = columnText(statement.get(), 0);
    if (std::string group = columnText(statement.get(), 1); !group.empty())
      item.accessGroup = std::move(group);
    item.account = columnText(statement.get(), 2);
    item.accessibility = columnText(statement.get(), 3);
    if (query.returnData) item.data = columnBlob(statement.get(), 4);
    items.push_back(std::move(item));
  }
  if (code != SQLITE_DONE) return {record.sqlite(db, code, file), {}};
  if (items.empty()) return {KeychainStatus::itemNotFound, {}};

  if (!query.returnData && !query.returnAttributes) return {KeychainStatus::success, {}};
  if (all) return {KeychainStatus::success, std::move(items)};
  if (!query.returnAttributes) return {KeychainStatus::success, std::move(*items.front().data)};
  return {KeychainStatus::success, std::move(items.front())};
}

std::int32_t addItem(const fs::path& file, std::chrono::milliseconds busyTimeout,
                     const KeychainQuery& attributes, ByteView data, std::string_view accessibility,
                     FailureRecord& record) {
  if (!queryIsAccepted(attributes) || !attributes.account || accessibility.empty())
    return KeychainStatus::param;
  OpenedCall call;
  if (auto status = beginCall(file, busyTimeout, Access::write, OpenMode::create, call, record);
      status != KeychainStatus::success)
    return status;
  sqlite3* db = call.lease.db();
  if (int code = execute(db, kCreateTable); code != SQLITE_OK) return record.sqlite(db, code, file);

  StatementUse statement(call.lease.statements(), db, kInsert);
  if (!statement) return record.sqlite(db, sqlite3_extended_errcode(db), file);
  sqlite3_stmt* insert = statement.get();
  const std::string_view group =
      attributes.accessGroup ? std::string_view(*attributes.accessGroup) : "";
  int code = bindText(insert, 1, classText(attributes.itemClass));
  if (code == SQLITE_OK) code = bindText(insert, 2, attributes.service);
  if (code == SQLITE_OK) code = bindText(insert, 3, group);
  if (code == SQLITE_OK) code = bindText(insert, 4, *attributes.account);
  if (code == SQLITE_OK) code = bindBlob(insert, 5, data);
  if (code == SQLITE_OK) code = bindText(insert, 6, accessibility);
  if (code != SQLITE_OK) return record.sqlite(db, code, file);
  code = sqlite3_step(insert);
  if (code == SQLITE_CONSTRAINT_UNIQUE) return KeychainStatus::duplicateItem;
  if (code != SQLITE_DONE) return record.sqlite(db, code, file);
  statement.finish();
  code = call.transaction->commit();
  return code == SQLITE_OK ? KeychainStatus::success : record.sqlite(db, code, file);
}

// Runs a write call again when SQLite refused it because the file had been deleted or
// replaced after the call had checked it: the call then goes to the file now in place.
template <typename Call>
std::int32_t writeRestartingOnMove(FailureRecord& record, const Call& call) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const std::int32_t status = call();
    const auto& failure = record.failure();
    if (status != KeychainStatus::notAvailable || !failure ||
        failure->sqliteCode != SQLITE_READONLY_DBMOVED || attempt == kAttempts)
      return status;
    record.clear();
  }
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

Keychain::Keychain(fs::path file, std::chrono::milliseconds busyTimeout,
                   KeychainFailureObserver onFailure)
    : file_(std::move(file)), busyTimeout_(busyTimeout), onFailure_(std::move(onFailure)) {}

void Keychain::tell(std::int32_t status,
                    const std::optional<KeychainFailure>& failure) const noexcept {
  if (status != KeychainStatus::notAvailable || !onFailure_) return;
  try {
    onFailure_(failure ? *failure : KeychainFailure{file_, KeychainProblem::other, 0, 0, 0});
  } catch (...) {  // an observer that throws learns nothing more; the status stands
  }
}

KeychainCopyResult Keychain::copyMatching(const KeychainQuery& query) const noexcept {
  FailureRecord record;
  KeychainCopyResult result{KeychainStatus::notAvailable, {}};
  try {
    if (!queryIsAccepted(query)) return {KeychainStatus::param, {}};
    result = readMatching(file_, busyTimeout_, query, Access::read, record);
    // A write that died left its journal, which only a connection that may write can roll
    // back; the read then takes one (on a read-only file system it stays unreadable).
    const auto& failure = record.failure();
    if (result.status == KeychainStatus::notAvailable && failure &&
        failure->sqliteCode == SQLITE_READONLY_ROLLBACK) {
      record.clear();
      result = readMatching(file_, busyTimeout_, query, Access::write, record);
    }
  } catch (...) {  // allocation failure
    result = {record.fail(KeychainProblem::outOfMemory, file_, ENOMEM), {}};
  }
  tell(result.status, record.failure());
  return result;
}

std::int32_t Keychain::update(const KeychainQuery& query, ByteView data) const noexcept {
  FailureRecord record;
  std::int32_t status = KeychainStatus::notAvailable;
  try {
    status = writeRestartingOnMove(record, [&] {
      return changeMatching(file_, busyTimeout_, query, forQuery(kUpdate, query), data, record);
    });
  } catch (...) {
    status = record.fail(KeychainProblem::outOfMemory, file_, ENOMEM);
  }
  tell(status, record.failure());
  return status;
}

std::int32_t Keychain::deleteMatching(const KeychainQuery& query) const noexcept {
  FailureRecord record;
  std::int32_t status = KeychainStatus::notAvailable;
  try {
    status = writeRestartingOnMove(record, [&] {
      return changeMatching(file_, busyTimeout_, query, forQuery(kDelete, query), std::nullopt,
                            record);
    });
  } catch (...) {
    status = record.fail(KeychainProblem::outOfMemory, file_, ENOMEM);
  }
  tell(status, record.failure());
  return status;
}

std::int32_t Keychain::add(const KeychainQuery& attributes, ByteView data,
                           std::string_view accessibility) const noexcept {
  FailureRecord record;
  std::int32_t status = KeychainStatus::notAvailable;
  try {
    status = writeRestartingOnMove(record, [&] {
      return addItem(file_, busyTimeout_, attributes, data, accessibility, record);
    });
  } catch (...) {
    status = record.fail(KeychainProblem::outOfMemory, file_, ENOMEM);
  }
  tell(status, record.failure());
  return status;
}

void closeIdleKeychainConnections() noexcept { ConnectionPool::instance().closeIdle(false); }

}  // namespace norvo::platform
