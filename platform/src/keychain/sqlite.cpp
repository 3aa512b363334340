#include "sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace norvo::platform::keychain::sqlite {

// ---- StatementUse ----

Error StatementUse::error(int code) const noexcept {
  return {code, sqlite3_system_errno(sqlite3_db_handle(statement_))};
}

std::expected<void, Error> StatementUse::bindText(int index, std::string_view text) noexcept {
  const int code =
      sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code != SQLITE_OK) return std::unexpected(error(code));
  return {};
}

std::expected<void, Error> StatementUse::bindBlob(int index, ByteView bytes) noexcept {
  // A null pointer would bind NULL, not an empty blob.
  const int code = bytes.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                                 : sqlite3_bind_blob64(statement_, index, bytes.data(),
                                                       bytes.size(), SQLITE_STATIC);
  if (code != SQLITE_OK) return std::unexpected(error(code));
  return {};
}

std::expected<void, Error> StatementUse::bindInt(int index, int value) noexcept {
  const int code = sqlite3_bind_int(statement_, index, value);
  if (code != SQLITE_OK) return std::unexpected(error(code));
  return {};
}

std::expected<bool, Error> StatementUse::step() noexcept {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error(code));
}

std::expected<void, Error> StatementUse::run() noexcept {
  const int code = sqlite3_step(statement_);
  if (code != SQLITE_DONE) return std::unexpected(error(code));
  return {};
}

std::string StatementUse::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

SecretBytes StatementUse::blob(int column) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (blob == nullptr) return {};
  return SecretBytes(blob, blob + size);
}

void StatementUse::finish() noexcept {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  statement_ = nullptr;
}

// ---- Connection ----

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void Connection::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& file,
                                                  Mode mode) noexcept {
  sqlite3* raw = nullptr;
  const int flags =
      (mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (code != SQLITE_OK) return std::unexpected(connection.error(code));
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

std::expected<void, Error> Connection::close() noexcept {
  statements_.clear();  // finalized first: SQLite closes no handle with statements left
  sqlite3* db = db_.release();
  if (db == nullptr) return {};
  const int code = sqlite3_close(db);
  if (code == SQLITE_OK) return {};
  sqlite3_close_v2(db);  // closed once whatever is still pending ends
  return std::unexpected(Error{code, 0});
}

Error Connection::error(int code) const noexcept {
  return {code, db_ ? sqlite3_system_errno(db_.get()) : 0};
}

void Connection::setBusyTimeout(std::chrono::milliseconds timeout) noexcept {
  sqlite3_busy_timeout(db_.get(),
                       static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
}

void Connection::disableLookaside() noexcept {
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
}

bool Connection::isReadOnly() const noexcept { return sqlite3_db_readonly(db_.get(), "main") == 1; }

bool Connection::inTransaction() const noexcept { return sqlite3_get_autocommit(db_.get()) == 0; }

int Connection::changes() const noexcept { return sqlite3_changes(db_.get()); }

std::expected<void, Error> Connection::execute(Sql sql) noexcept {
  const int code = sqlite3_exec(db_.get(), sql.text().data(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error(code));
  return {};
}

std::expected<StatementUse, Error> Connection::statement(Sql sql) noexcept {
  const std::string_view text = sql.text();
  for (const auto& [kept, statement] : statements_)
    if (kept.data() == text.data() || kept == text) return StatementUse(statement.get());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_.get(), text.data(), static_cast<int>(text.size()),
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    const int code = sqlite3_extended_errcode(db_.get());
    return std::unexpected(error(code != SQLITE_OK ? code : SQLITE_ERROR));
  }
  Statement statement(raw);
  try {
    statements_.emplace_back(text, std::move(statement));
  } catch (...) {  // not kept: finalized here
    return std::unexpected(Error{SQLITE_NOMEM, 0});
  }
  return StatementUse(raw);
}

std::expected<bool, Error> Connection::stepOnce(Sql sql) noexcept {
  const std::string_view text = sql.text();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), text.data(), static_cast<int>(text.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(error(sqlite3_extended_errcode(db_.get())));
  }
  const Statement statement(raw);
  const int code = sqlite3_step(raw);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error(code));
}

// ---- Transaction ----

namespace {

// Runs a kept statement that answers no rows.
std::expected<void, Error> run(Connection& connection, Sql sql) noexcept {
  auto use = connection.statement(sql);
  if (!use) return std::unexpected(use.error());
  return use->run();
}

}  // namespace

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Kind kind) noexcept {
  auto begun = run(connection, kind == Kind::write ? Sql("BEGIN IMMEDIATE") : Sql("BEGIN"));
  if (!begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)run(*connection_, "ROLLBACK");
}

std::expected<void, Error> Transaction::commit() noexcept {
  auto committed = run(*connection_, "COMMIT");
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace norvo::platform::keychain::sqlite
