#pragma once

/// The keychain's one table and the texts of the statements on it.

#include <expected>
#include <string_view>

#include "norvo/platform/keychain.hpp"
#include "sqlite.hpp"

namespace norvo::platform::keychain::schema {

/// Makes the table and its index unless they exist.
std::expected<void, sqlite::Error> createTable(sqlite::Connection& connection) noexcept;

/// Whether the items table exists.
std::expected<bool, sqlite::Error> tableExists(sqlite::Connection& connection) noexcept;

/// How an item class is stored.
constexpr std::string_view classText(KeychainItemClass itemClass) noexcept {
  switch (itemClass) {
    case KeychainItemClass::genericPassword:
      return "genericPassword";
  }
  return "";
}

// One text per shape of query, [with group][with account], so that SQLite can find a named
// account through an index instead of reading every item. ?1 is the class, ?2 the service, ?3
// the group and ?4 the account; a query that leaves one out matches every group or every
// account. Reading every item goes straight through the table in insertion order ("NOT
// INDEXED"): through the index, SQLite would sort all items, their data included, by rowid.

/// Columns: service, access group, account, accessibility, data; ?5 is the limit (-1: none).
inline constexpr sqlite::Sql kSelect[2][2] = {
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

/// ?5 is the new data.
inline constexpr sqlite::Sql kUpdate[2][2] = {
    {"UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2",
     "UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND account = ?4"},
    {"UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND access_group = ?3",
     "UPDATE items SET data = ?5 WHERE class = ?1 AND service = ?2 AND access_group = ?3"
     " AND account = ?4"},
};

inline constexpr sqlite::Sql kDelete[2][2] = {
    {"DELETE FROM items WHERE class = ?1 AND service = ?2",
     "DELETE FROM items WHERE class = ?1 AND service = ?2 AND account = ?4"},
    {"DELETE FROM items WHERE class = ?1 AND service = ?2 AND access_group = ?3",
     "DELETE FROM items WHERE class = ?1 AND service = ?2 AND access_group = ?3"
     " AND account = ?4"},
};

/// The text of `texts` for the shape of `query`.
inline sqlite::Sql forQuery(const sqlite::Sql (&texts)[2][2], const KeychainQuery& query) noexcept {
  return texts[query.accessGroup ? 1 : 0][query.account ? 1 : 0];
}

/// ?1 class, ?2 service, ?3 access group ('' for none), ?4 account, ?5 data, ?6 accessibility.
inline constexpr sqlite::Sql kInsert =
    "INSERT INTO items (class, service, access_group, account, data, accessibility)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace norvo::platform::keychain::schema
