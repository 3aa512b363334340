#include "norvo/platform/keychain.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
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

// Every failure of the database itself reads as an unusable keychain, except a value too
// large to store, which is the caller's doing.
std::int32_t statusOf(int sqliteCode) noexcept {
  if (sqliteCode == SQLITE_TOOBIG) return KeychainStatus::param;
  return KeychainStatus::notAvailable;
}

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

enum class FileState { missing, usable, refused };

// Usable only when it is a regular file of `user` (this process's effective user) that group
// and others can neither read nor write: like a private key, the keychain is refused rather
// than used or fixed. `info` receives what stat found.
FileState privateFileState(const fs::path& file, uid_t user, struct stat& info) noexcept {
  if (::stat(file.c_str(), &info) != 0)
    return errno == ENOENT ? FileState::missing : FileState::refused;
  if (!S_ISREG(info.st_mode) || info.st_uid != user || (info.st_mode & 077) != 0)
    return FileState::refused;
  return FileState::usable;
}

// The companions SQLite keeps beside the database (named after its real path) hold item
// data too: each must be missing or private.
bool companionsArePrivate(const fs::path& realPath, uid_t user) {
  struct stat info {};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path companion = realPath;
    companion += suffix;
    if (privateFileState(companion, user, info) == FileState::refused) return false;
  }
  return true;
}

// Creates the missing directories of `directory`, each 0700 whatever the umask.
bool makePrivateDirectories(const fs::path& directory) {
  if (directory.empty()) return true;
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (errno != ENOENT) return false;
  const fs::path parent = directory.parent_path();
  if (parent != directory && !makePrivateDirectories(parent)) return false;
  if (::mkdir(directory.c_str(), 0700) != 0) {
    // Another process may have made it meanwhile.
    return errno == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  return ::chmod(directory.c_str(), 0700) == 0;
}

// ---- Connections, kept open between calls. ----
//
// Opening a connection is most of the cost of a call: SQLite reads the schema, and the first
// connection to a WAL database makes the -wal and -shm files that closing the last one
// checkpoints and deletes again. So a connection outlives its call and serves the next call
// on the same file, from any Keychain of the process, one call at a time. No item is cached:
// every call runs in a transaction of its own, which sees all that any connection of any
// process committed before it began.

// Opens an existing database file in WAL mode. SQLite is never let create a file itself,
// which would give it the umask's modes.
Database openDatabase(const fs::path& file, std::chrono::milliseconds busyTimeout) {
  sqlite3* raw = nullptr;
  const int openCode =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (openCode != SQLITE_OK) return nullptr;
  sqlite3_extended_result_codes(db.get(), 1);
  const long long timeoutMs = busyTimeout.count();
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<long long>(timeoutMs, 0, INT_MAX)));

  // WAL lets readers go on while a writer writes; the mode is kept in the file. The
  // default synchronous level stays, so a committed item survives a crash.
  Statement walMode = prepare(db.get(), "PRAGMA journal_mode = WAL");
  if (!walMode || sqlite3_step(walMode.get()) != SQLITE_ROW ||
      columnText(walMode.get(), 0) != "wal")
    return nullptr;
  return db;
}

// Unless the keychain exists, builds one aside under a temporary name (0600, WAL mode, the
// table made) and links it into place, so no process ever opens a half-made keychain:
// switching a fresh file to WAL while another process opens it too can fail at once,
// without waiting for the busy timeout. Whoever links first wins; the others use theirs.
bool createKeychainFile(const fs::path& file, std::chrono::milliseconds busyTimeout) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 || errno != ENOENT) return true;  // checked later
  std::string temporary = file.string() + ".new-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool made = ::fchmod(fd, 0600) == 0;  // whatever the umask took away
  ::close(fd);
  if (made) {
    Database db = openDatabase(temporary, busyTimeout);
    made = db && execute(db.get(), kCreateTable) == SQLITE_OK;
  }  // closing folds the WAL into the file and removes it
  if (made && ::link(temporary.c_str(), file.c_str()) != 0) made = errno == EEXIST;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((temporary + suffix).c_str());
  return made;
}

// A connection and the file it was opened on.
struct OpenConnection {
  std::string path;   ///< as the keychain names its file
  dev_t device = 0;   ///< the file's identity when it was opened: a file put in its
  ino_t inode = 0;    ///< place later is another keychain, for another connection
  fs::path realPath;  ///< where SQLite keeps the companions
  Database db;
  StatementCache statements;  ///< declared after `db`: finalized before it is closed
};

// The connections between calls. Made once and never destroyed, since a call may still be
// running on another thread when the process ends; it closes what it holds at exit instead.
// It also closes them before the process forks: a child must not inherit SQLite's record of
// connections whose file locks stay with the parent.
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

  // The idle connection to this very file, if there is one. Idle connections whose path now
  // names another file are closed: they would otherwise keep the old file's -wal and -shm
  // open under names the new keychain uses.
  std::unique_ptr<OpenConnection> take(const std::string& path, const struct stat& file) {
    std::unique_ptr<OpenConnection> found;
    std::vector<std::unique_ptr<OpenConnection>> stale;  // closed after the lock is released
    std::lock_guard guard(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->path != path) {
        ++it;
      } else if (!found && (*it)->device == file.st_dev && (*it)->inode == file.st_ino) {
        found = std::move(*it);
        it = idle_.erase(it);
      } else {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      }
    }
    return found;
  }

  // Counts a connection handed to a call; `giveBack` ends the count.
  void noteLeased() noexcept {
    std::lock_guard guard(mutex_);
    ++leased_;
  }

  // Keeps a connection for the next call, unless it is in the middle of a transaction (a
  // rollback that failed) or the pool is closed; the oldest idle one goes when too many are.
  void giveBack(std::unique_ptr<OpenConnection> connection) noexcept {
    std::unique_ptr<OpenConnection> evicted;  // closed after the lock is released
    std::unique_lock guard(mutex_);
    if (--leased_ == 0) noLeases_.notify_all();
    // One in the middle of a transaction (a rollback that failed) is closed, not kept.
    if (closed_ || sqlite3_get_autocommit(connection->db.get()) == 0) {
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
  // none of SQLite's lock records for it); idle ones are closed. The lock stays held across
  // fork() and is released in both processes afterwards.
  void lockForFork() noexcept {
    std::unique_lock guard(mutex_);
    noLeases_.wait(guard, [this] { return leased_ == 0; });
    guard.release();
    idle_.clear();
  }

  // A few, for calls on several threads at once; each holds three file descriptors.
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
    return *this;
  }
  ~Lease() { release(); }

  sqlite3* db() const noexcept { return connection_->db.get(); }
  StatementCache& statements() const noexcept { return connection_->statements; }

 private:
  void release() noexcept {
    if (connection_) ConnectionPool::instance().giveBack(std::move(connection_));
  }

  std::unique_ptr<OpenConnection> connection_;
};

enum class OpenMode { existing, create };

// Checks the file and leases a connection to it: the idle one to this file, or a new one.
std::int32_t openKeychain(const fs::path& file, std::chrono::milliseconds busyTimeout,
                          OpenMode mode, Lease& lease) {
  if (file.empty()) return KeychainStatus::notAvailable;
  if (mode == OpenMode::create &&
      (!makePrivateDirectories(file.parent_path()) || !createKeychainFile(file, busyTimeout)))
    return KeychainStatus::notAvailable;
  // Asked once per call: every system call counts at this rate of calls.
  const uid_t user = ::geteuid();
  struct stat info {};
  switch (privateFileState(file, user, info)) {
    case FileState::missing:
      return mode == OpenMode::create ? KeychainStatus::notAvailable : KeychainStatus::itemNotFound;
    case FileState::refused:
      return KeychainStatus::notAvailable;
    case FileState::usable:
      break;
  }

  if (auto connection = ConnectionPool::instance().take(file, info)) {
    sqlite3_busy_timeout(connection->db.get(),
                         static_cast<int>(std::clamp<long long>(busyTimeout.count(), 0, INT_MAX)));
    const bool companionsPrivate = companionsArePrivate(connection->realPath, user);
    lease = std::move(connection);  // kept for later calls even when refused now
    return companionsPrivate ? KeychainStatus::success : KeychainStatus::notAvailable;
  }

  std::error_code error;
  fs::path realPath = fs::canonical(file, error);
  if (error) return KeychainStatus::notAvailable;
  // Refused companions are refused before SQLite opens them.
  if (!companionsArePrivate(realPath, user)) return KeychainStatus::notAvailable;
  Database db = openDatabase(file, busyTimeout);
  if (!db) return KeychainStatus::notAvailable;
  auto connection = std::make_unique<OpenConnection>();
  connection->path = file;
  connection->device = info.st_dev;
  connection->inode = info.st_ino;
  connection->realPath = std::move(realPath);
  connection->db = std::move(db);
  lease = std::move(connection);
  return KeychainStatus::success;
}

// Whether the items table exists; none when the database cannot tell.
std::optional<bool> tableExists(const Lease& lease) noexcept {
  StatementUse statement(lease.statements(), lease.db(), kTableExists);
  if (!statement) return std::nullopt;
  const int code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::nullopt;
}

// Leases a connection and starts the call's transaction on an existing items table.
// itemNotFound when there is no file or no table yet: nothing to find, update or delete.
struct OpenedCall {
  Lease lease;
  std::optional<Transaction> transaction;  // ends before the lease gives the connection back
};

std::int32_t beginOnExisting(const fs::path& file, std::chrono::milliseconds busyTimeout,
                             Transaction::Kind kind, OpenedCall& call) {
  if (auto status = openKeychain(file, busyTimeout, OpenMode::existing, call.lease);
      status != KeychainStatus::success)
    return status;
  call.transaction.emplace(call.lease.db(), call.lease.statements(), kind);
  if (call.transaction->beginCode() != SQLITE_OK) return statusOf(call.transaction->beginCode());
  const auto exists = tableExists(call.lease);
  if (!exists) return KeychainStatus::notAvailable;
  return *exists ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

bool queryIsAccepted(const KeychainQuery& query) noexcept {
  return query.useDataProtectionKeychain;
}

// Runs an UPDATE or DELETE of the matching items in one write transaction.
std::int32_t changeMatching(const fs::path& file, std::chrono::milliseconds busyTimeout,
                            const KeychainQuery& query, std::string_view sql,
                            std::optional<ByteView> data) {
  if (!queryIsAccepted(query)) return KeychainStatus::param;
  OpenedCall call;
  if (auto status = beginOnExisting(file, busyTimeout, Transaction::Kind::write, call);
      status != KeychainStatus::success)
    return status;
  sqlite3* db = call.lease.db();
  StatementUse statement(call.lease.statements(), db, sql);
  if (!statement) return KeychainStatus::notAvailable;
  int code = bindMatch(statement.get(), query);
  if (code == SQLITE_OK && data) code = bindBlob(statement.get(), 5, *data);
  if (code != SQLITE_OK) return statusOf(code);
  code = sqlite3_step(statement.get());
  if (code != SQLITE_DONE) return statusOf(code);
  const int changed = sqlite3_changes(db);
  statement.finish();
  if (changed == 0) return KeychainStatus::itemNotFound;
  code = call.transaction->commit();
  return code == SQLITE_OK ? KeychainStatus::success : statusOf(code);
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

Keychain::Keychain(fs::path file, std::chrono::milliseconds busyTimeout)
    : file_(std::move(file)), busyTimeout_(busyTimeout) {}

KeychainCopyResult Keychain::copyMatching(const KeychainQuery& query) const noexcept {
  try {
    if (!queryIsAccepted(query)) return {KeychainStatus::param, {}};
    OpenedCall call;
    if (auto status = beginOnExisting(file_, busyTimeout_, Transaction::Kind::read, call);
        status != KeychainStatus::success)
      return {status, {}};
    StatementUse statement(call.lease.statements(), call.lease.db(), forQuery(kSelect, query));
    if (!statement) return {KeychainStatus::notAvailable, {}};
    const bool all = query.matchLimit == KeychainMatchLimit::all;
    int code = bindMatch(statement.get(), query);
    if (code == SQLITE_OK) code = sqlite3_bind_int(statement.get(), 5, all ? -1 : 1);
    if (code != SQLITE_OK) return {statusOf(code), {}};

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
    if (code != SQLITE_DONE) return {statusOf(code), {}};
    if (items.empty()) return {KeychainStatus::itemNotFound, {}};

    if (!query.returnData && !query.returnAttributes) return {KeychainStatus::success, {}};
    if (all) return {KeychainStatus::success, std::move(items)};
    if (!query.returnAttributes) return {KeychainStatus::success, std::move(*items.front().data)};
    return {KeychainStatus::success, std::move(items.front())};
  } catch (...) {  // allocation failure
    return {KeychainStatus::notAvailable, {}};
  }
}

std::int32_t Keychain::update(const KeychainQuery& query, ByteView data) const noexcept {
  try {
    return changeMatching(file_, busyTimeout_, query, forQuery(kUpdate, query), data);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

std::int32_t Keychain::deleteMatching(const KeychainQuery& query) const noexcept {
  try {
    return changeMatching(file_, busyTimeout_, query, forQuery(kDelete, query), std::nullopt);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

std::int32_t Keychain::add(const KeychainQuery& attributes, ByteView data,
                           std::string_view accessibility) const noexcept {
  try {
    if (!queryIsAccepted(attributes) || !attributes.account || accessibility.empty())
      return KeychainStatus::param;
    Lease lease;
    if (auto status = openKeychain(file_, busyTimeout_, OpenMode::create, lease);
        status != KeychainStatus::success)
      return status;
    sqlite3* db = lease.db();
    Transaction transaction(db, lease.statements(), Transaction::Kind::write);
    if (transaction.beginCode() != SQLITE_OK) return statusOf(transaction.beginCode());
    if (int code = execute(db, kCreateTable); code != SQLITE_OK) return statusOf(code);

    StatementUse statement(lease.statements(), db, kInsert);
    if (!statement) return KeychainStatus::notAvailable;
    sqlite3_stmt* insert = statement.get();
    const std::string_view group =
        attributes.accessGroup ? std::string_view(*attributes.accessGroup) : "";
    int code = bindText(insert, 1, classText(attributes.itemClass));
    if (code == SQLITE_OK) code = bindText(insert, 2, attributes.service);
    if (code == SQLITE_OK) code = bindText(insert, 3, group);
    if (code == SQLITE_OK) code = bindText(insert, 4, *attributes.account);
    if (code == SQLITE_OK) code = bindBlob(insert, 5, data);
    if (code == SQLITE_OK) code = bindText(insert, 6, accessibility);
    if (code != SQLITE_OK) return statusOf(code);
    code = sqlite3_step(insert);
    if (code == SQLITE_CONSTRAINT_UNIQUE) return KeychainStatus::duplicateItem;
    if (code != SQLITE_DONE) return statusOf(code);
    statement.finish();
    code = transaction.commit();
    return code == SQLITE_OK ? KeychainStatus::success : statusOf(code);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

void closeIdleKeychainConnections() noexcept { ConnectionPool::instance().closeIdle(false); }

}  // namespace norvo::platform
