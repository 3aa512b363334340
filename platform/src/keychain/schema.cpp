#include "schema.hpp"

namespace norvo::platform::keychain::schema {

std::expected<void, sqlite::Error> createTable(sqlite::Connection& connection) noexcept {
  // An item without access group is stored with '' so that it takes part in the uniqueness
  // of (class, service, access group, account): SQLite treats NULLs in a UNIQUE constraint as
  // distinct, which would let two group-less items share an account.
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS items ("
      " class TEXT NOT NULL,"
      " service TEXT NOT NULL,"
      " access_group TEXT NOT NULL,"
      " account TEXT NOT NULL,"
      " data BLOB NOT NULL,"
      " accessibility TEXT NOT NULL,"
      " UNIQUE (class, service, access_group, account));"
      // Finds an account when no group is named (the unique index needs the group first).
      "CREATE INDEX IF NOT EXISTS items_by_account ON items (class, service, account)");
}

std::expected<bool, sqlite::Error> tableExists(sqlite::Connection& connection) noexcept {
  auto statement =
      connection.statement("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'");
  if (!statement) return std::unexpected(statement.error());
  return statement->step();
}

}  // namespace norvo::platform::keychain::schema
