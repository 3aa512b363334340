#include "items.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace norvo::platform::keychain {

namespace {

// What a call answers when SQLite failed: `param` for a value too large to store, which is the
// caller's doing; every other failure reads as an unusable keychain.
std::expected<std::int32_t, KeychainFailure> statusOf(const sqlite::Error& error,
                                                      const Call& call) {
  if (error.code == SQLITE_TOOBIG) return KeychainStatus::param;
  return fail(error, call.file);
}

std::expected<KeychainCopyResult, KeychainFailure> copyResultOf(const sqlite::Error& error,
                                                                const Call& call) {
  auto status = statusOf(error, call);
  if (!status) return std::unexpected(std::move(status.error()));
  return KeychainCopyResult{*status, {}};
}

// Binds ?1 and ?2, and ?3 and ?4 when the query names them (its text holds them then).
std::expected<void, sqlite::Error> bindMatch(sqlite::StatementUse& statement,
                                             const KeychainQuery& query) noexcept {
  if (auto bound = statement.bindText(1, schema::classText(query.itemClass)); !bound) return bound;
  if (auto bound = statement.bindText(2, query.service); !bound) return bound;
  if (query.accessGroup)
    if (auto bound = statement.bindText(3, *query.accessGroup); !bound) return bound;
  if (query.account) return statement.bindText(4, *query.account);
  return {};
}

// Runs an UPDATE or DELETE of the matching items (`data` is ?5 of an UPDATE) and commits.
std::expected<std::int32_t, KeychainFailure> changeItems(Call& call, sqlite::Sql sql,
                                                         const KeychainQuery& query,
                                                         std::optional<ByteView> data) {
  auto statement = call.connection.statement(sql);
  if (!statement) return statusOf(statement.error(), call);
  if (auto bound = bindMatch(*statement, query); !bound) return statusOf(bound.error(), call);
  if (data)
    if (auto bound = statement->bindBlob(5, *data); !bound) return statusOf(bound.error(), call);
  if (auto ran = statement->run(); !ran) return statusOf(ran.error(), call);
  const int changed = call.connection.changes();
  statement->finish();
  if (changed == 0) return KeychainStatus::itemNotFound;
  if (auto committed = call.transaction.commit(); !committed)
    return statusOf(committed.error(), call);
  return KeychainStatus::success;
}

}  // namespace

std::expected<KeychainCopyResult, KeychainFailure> copyItems(Call& call,
                                                             const KeychainQuery& query) {
  auto statement = call.connection.statement(schema::forQuery(schema::kSelect, query));
  if (!statement) return copyResultOf(statement.error(), call);
  const bool all = query.matchLimit == KeychainMatchLimit::all;
  if (auto bound = bindMatch(*statement, query); !bound) return copyResultOf(bound.error(), call);
  if (auto bound = statement->bindInt(5, all ? -1 : 1); !bound)
    return copyResultOf(bound.error(), call);

  std::vector<KeychainItem> items;
  for (;;) {
    auto row = statement->step();
    if (!row) return copyResultOf(row.error(), call);
    if (!*row) break;
    KeychainItem item;
    item.service = statement->text(0);
    if (std::string group = statement->text(1); !group.empty()) item.accessGroup = std::move(group);
    item.account = statement->text(2);
    item.accessibility = statement->text(3);
    if (query.returnData) item.data = statement->blob(4);
    items.push_back(std::move(item));
  }
  if (items.empty()) return KeychainCopyResult{KeychainStatus::itemNotFound, {}};

  if (!query.returnData && !query.returnAttributes) return KeychainCopyResult{};
  if (all) return KeychainCopyResult{KeychainStatus::success, std::move(items)};
  if (!query.returnAttributes)
    return KeychainCopyResult{KeychainStatus::success, std::move(*items.front().data)};
  return KeychainCopyResult{KeychainStatus::success, std::move(items.front())};
}

std::expected<std::int32_t, KeychainFailure> updateItems(Call& call, const KeychainQuery& query,
                                                         ByteView data) {
  return changeItems(call, schema::forQuery(schema::kUpdate, query), query, data);
}

std::expected<std::int32_t, KeychainFailure> deleteItems(Call& call, const KeychainQuery& query) {
  return changeItems(call, schema::forQuery(schema::kDelete, query), query, std::nullopt);
}

std::expected<std::int32_t, KeychainFailure> addItem(Call& call, const KeychainQuery& attributes,
                                                     ByteView data,
                                                     std::string_view accessibility) {
  if (auto created = schema::createTable(call.connection); !created)
    return statusOf(created.error(), call);
  auto statement = call.connection.statement(schema::kInsert);
  if (!statement) return statusOf(statement.error(), call);
  const std::string_view group =
      attributes.accessGroup ? std::string_view(*attributes.accessGroup) : "";
  auto bound = statement->bindText(1, schema::classText(attributes.itemClass));
  if (bound) bound = statement->bindText(2, attributes.service);
  if (bound) bound = statement->bindText(3, group);
  if (bound) bound = statement->bindText(4, *attributes.account);
  if (bound) bound = statement->bindBlob(5, data);
  if (bound) bound = statement->bindText(6, accessibility);
  if (!bound) return statusOf(bound.error(), call);
  if (auto ran = statement->run(); !ran) {
    if (ran.error().code == SQLITE_CONSTRAINT_UNIQUE) return KeychainStatus::duplicateItem;
    return statusOf(ran.error(), call);
  }
  statement->finish();
  if (auto committed = call.transaction.commit(); !committed)
    return statusOf(committed.error(), call);
  return KeychainStatus::success;
}

}  // namespace norvo::platform::keychain
