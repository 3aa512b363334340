#include "call.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "call_lock.hpp"
#include "connection.hpp"
#include "failure.hpp"
#include "open_keychain.hpp"
#include "private_file.hpp"
#include "schema.hpp"

namespace norvo::platform::keychain {

namespace {

// How many times a call starts again, in all, when the file was deleted or replaced under it.
constexpr int kRestarts = 2;

// Why one attempt at a call ended without an answer.
struct Interruption {
  enum class Stage {
    opening,   // checking and opening the file
    replaced,  // the write lock held, the name was found to lead to another file
    running,   // anything after the opening
  };
  Stage stage;
  KeychainFailure failure;
};

std::unexpected<Interruption> interrupted(Interruption::Stage stage, KeychainFailure failure) {
  return std::unexpected(Interruption{stage, std::move(failure)});
}

// One attempt: lease, lock, settle, begin, check the file again (writes), check the table
// (unless adding), run the body. What it took is given up in the reverse order when it returns.
std::expected<bool, Interruption> attempt(ConnectionPool& pool, const CallRequest& request,
                                          Access access, const CallBody& body) {
  using Stage = Interruption::Stage;
  const OpenMode mode = request.kind == CallKind::add ? OpenMode::create : OpenMode::existing;
  auto lease = openKeychain(pool, request.file, request.busyTimeout, access, mode);
  if (!lease) return interrupted(Stage::opening, std::move(lease.error()));
  if (!*lease) return false;
  KeychainConnection& connection = (*lease)->connection();

  auto lock =
      CallLock::take(connection.lockPlace.get(),
                     access == Access::write ? CallLock::Mode::exclusive : CallLock::Mode::shared,
                     request.busyTimeout, connection.path);
  if (!lock) return interrupted(Stage::running, std::move(lock.error()));
  if (!connection.settled) {
    if (auto settled = settle(connection.db, access); !settled)
      return interrupted(Stage::running, failureOf(settled.error(), request.file));
    connection.settled = true;
  }
  auto transaction = sqlite::Transaction::begin(
      connection.db,
      access == Access::write ? sqlite::Transaction::Kind::write : sqlite::Transaction::Kind::read);
  if (!transaction)
    return interrupted(Stage::running, failureOf(transaction.error(), request.file));
  if (access == Access::write && identityNow(request.file) != connection.identity) {
    // Deleted or replaced since the connection was chosen: this one serves no more calls.
    (*lease)->discard();
    return interrupted(Stage::replaced, failureOf(KeychainProblem::locked, request.file, EAGAIN));
  }
  if (mode == OpenMode::existing) {
    auto exists = schema::tableExists(connection.db);
    if (!exists) return interrupted(Stage::running, failureOf(exists.error(), request.file));
    if (!*exists) return false;
  }

  Call call{connection.db, *transaction, request.file};
  if (auto ran = body(call); !ran) return interrupted(Stage::running, std::move(ran.error()));
  return true;
}

// Whether the attempt failed because the file it went to was deleted or replaced, so that the
// call goes to the file now in place.
bool fileChangedUnder(CallKind kind, const Interruption& why) noexcept {
  // SQLite refused a write because the file had been deleted or replaced after the checks.
  if (kind != CallKind::read && why.failure.sqliteCode == SQLITE_READONLY_DBMOVED) return true;
  switch (why.stage) {
    case Interruption::Stage::opening:
      // Deleted between its checks and its opening: as if deleted before.
      return why.failure.problem == KeychainProblem::cannotOpen &&
             why.failure.systemError == ENOENT;
    case Interruption::Stage::replaced:
      return true;
    case Interruption::Stage::running:
      return false;
  }
  return false;
}

}  // namespace

std::expected<bool, KeychainFailure> runCallBody(ConnectionPool& pool, const CallRequest& request,
                                                 const CallBody& body) {
  Access access = request.kind == CallKind::read ? Access::read : Access::write;
  for (int restarts = 0;;) {
    auto attempted = attempt(pool, request, access, body);
    if (attempted) return *attempted;
    Interruption& why = attempted.error();
    if (access == Access::read && why.failure.sqliteCode == SQLITE_READONLY_ROLLBACK) {
      access = Access::write;  // only a connection that may write can roll the journal back
      continue;
    }
    if (restarts < kRestarts && fileChangedUnder(request.kind, why)) {
      ++restarts;
      continue;
    }
    return std::unexpected(std::move(why.failure));
  }
}

}  // namespace norvo::platform::keychain
