#include "norvo/platform/keychain.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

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

/// Runs one statement that answers no rows.
int execute(sqlite3* db, const char* sql) noexcept {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/// One transaction; rolls back in its destructor unless committed.
class Transaction {
 public:
  enum class Kind { read, write };

  // Writers take the write lock up front (BEGIN IMMEDIATE), so they wait for each other
  // under the busy timeout instead of failing when a read turns into a write.
  Transaction(sqlite3* db, Kind kind) noexcept
      : db_(db), beginCode_(execute(db, kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN")) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (beginCode_ == SQLITE_OK && !committed_) execute(db_, "ROLLBACK");
  }

  int beginCode() const noexcept { return beginCode_; }

  int commit() noexcept {
    const int code = execute(db_, "COMMIT");
    committed_ = code == SQLITE_OK;
    return code;
  }

 private:
  sqlite3* db_;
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
    " UNIQUE (class, service, access_group, account))";

constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'";

// Every query matches with the same clause: ?3 (group) and ?4 (account) are NULL when the
// query leaves them out, which matches every group or every account.
constexpr std::string_view kSelect =
    "SELECT service, access_group, account, accessibility, data FROM items"
    " WHERE class = ?1 AND service = ?2 AND (?3 IS NULL OR access_group = ?3)"
    " AND (?4 IS NULL OR account = ?4) ORDER BY rowid LIMIT ?5";
constexpr std::string_view kUpdate =
    "UPDATE items SET data = ?5"
    " WHERE class = ?1 AND service = ?2 AND (?3 IS NULL OR access_group = ?3)"
    " AND (?4 IS NULL OR account = ?4)";
constexpr std::string_view kDelete =
    "DELETE FROM items"
    " WHERE class = ?1 AND service = ?2 AND (?3 IS NULL OR access_group = ?3)"
    " AND (?4 IS NULL OR account = ?4)";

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

int bindOptionalText(sqlite3_stmt* statement, int index,
                     const std::optional<std::string>& text) noexcept {
  return text ? bindText(statement, index, *text) : sqlite3_bind_null(statement, index);
}

int bindBlob(sqlite3_stmt* statement, int index, ByteView bytes) noexcept {
  // A null pointer would bind NULL, not an empty blob.
  if (bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

// Binds ?1 to ?4 from the query.
int bindMatch(sqlite3_stmt* statement, const KeychainQuery& query) noexcept {
  int code = bindText(statement, 1, classText(query.itemClass));
  if (code == SQLITE_OK) code = bindText(statement, 2, query.service);
  if (code == SQLITE_OK) code = bindOptionalText(statement, 3, query.accessGroup);
  if (code == SQLITE_OK) code = bindOptionalText(statement, 4, query.account);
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

// Usable only when it is a regular file of this user that group and others can neither
// read nor write: like a private key, the keychain is refused rather than used or fixed.
FileState privateFileState(const fs::path& file) noexcept {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    return errno == ENOENT ? FileState::missing : FileState::refused;
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
    return FileState::refused;
  return FileState::usable;
}

// The database and the companions SQLite keeps beside it (named after the file's real
// path), which hold item data too.
FileState keychainFileState(const fs::path& file) {
  const FileState state = privateFileState(file);
  if (state != FileState::usable) return state;
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  if (error) return FileState::refused;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path companion = real;
    companion += suffix;
    if (privateFileState(companion) == FileState::refused) return FileState::refused;
  }
  return FileState::usable;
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

// ---- One connection per call. ----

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

struct Connection {
  Database db;
  std::int32_t status = KeychainStatus::success;
};

enum class OpenMode { existing, create };

Connection openKeychain(const fs::path& file, std::chrono::milliseconds busyTimeout,
                        OpenMode mode) {
  if (file.empty()) return {nullptr, KeychainStatus::notAvailable};
  if (mode == OpenMode::create &&
      (!makePrivateDirectories(file.parent_path()) || !createKeychainFile(file, busyTimeout)))
    return {nullptr, KeychainStatus::notAvailable};
  switch (keychainFileState(file)) {
    case FileState::missing:
      return {nullptr, mode == OpenMode::create ? KeychainStatus::notAvailable
                                                : KeychainStatus::itemNotFound};
    case FileState::refused:
      return {nullptr, KeychainStatus::notAvailable};
    case FileState::usable:
      break;
  }
  Database db = openDatabase(file, busyTimeout);
  if (!db) return {nullptr, KeychainStatus::notAvailable};
  return {std::move(db), KeychainStatus::success};
}

// Whether the items table exists; none when the database cannot tell.
std::optional<bool> tableExists(sqlite3* db) noexcept {
  Statement statement = prepare(db, kTableExists);
  if (!statement) return std::nullopt;
  const int code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::nullopt;
}

// Opens the keychain and starts the call's transaction on an existing items table.
// itemNotFound when there is no file or no table yet: nothing to find, update or delete.
struct OpenedCall {
  Connection connection;
  std::optional<Transaction> transaction;
};

std::int32_t beginOnExisting(const fs::path& file, std::chrono::milliseconds busyTimeout,
                             Transaction::Kind kind, OpenedCall& call) {
  call.connection = openKeychain(file, busyTimeout, OpenMode::existing);
  if (call.connection.status != KeychainStatus::success) return call.connection.status;
  sqlite3* db = call.connection.db.get();
  call.transaction.emplace(db, kind);
  if (call.transaction->beginCode() != SQLITE_OK) return statusOf(call.transaction->beginCode());
  const auto exists = tableExists(db);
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
  sqlite3* db = call.connection.db.get();
  Statement statement = prepare(db, sql);
  if (!statement) return KeychainStatus::notAvailable;
  int code = bindMatch(statement.get(), query);
  if (code == SQLITE_OK && data) code = bindBlob(statement.get(), 5, *data);
  if (code != SQLITE_OK) return statusOf(code);
  code = sqlite3_step(statement.get());
  if (code != SQLITE_DONE) return statusOf(code);
  const int changed = sqlite3_changes(db);
  statement.reset();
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
    Statement statement = prepare(call.connection.db.get(), kSelect);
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
    return changeMatching(file_, busyTimeout_, query, kUpdate, data);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

std::int32_t Keychain::deleteMatching(const KeychainQuery& query) const noexcept {
  try {
    return changeMatching(file_, busyTimeout_, query, kDelete, std::nullopt);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

std::int32_t Keychain::add(const KeychainQuery& attributes, ByteView data,
                           std::string_view accessibility) const noexcept {
  try {
    if (!queryIsAccepted(attributes) || !attributes.account || accessibility.empty())
      return KeychainStatus::param;
    Connection connection = openKeychain(file_, busyTimeout_, OpenMode::create);
    if (connection.status != KeychainStatus::success) return connection.status;
    sqlite3* db = connection.db.get();
    Transaction transaction(db, Transaction::Kind::write);
    if (transaction.beginCode() != SQLITE_OK) return statusOf(transaction.beginCode());
    if (int code = execute(db, kCreateTable); code != SQLITE_OK) return statusOf(code);

    Statement statement = prepare(db, kInsert);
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
    statement.reset();
    code = transaction.commit();
    return code == SQLITE_OK ? KeychainStatus::success : statusOf(code);
  } catch (...) {
    return KeychainStatus::notAvailable;
  }
}

}  // namespace norvo::platform
