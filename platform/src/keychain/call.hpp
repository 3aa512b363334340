#pragma once

/// One call on the keychain file: a leased connection, the call lock, the connection
/// settled, a transaction begun, and for a write the file checked again; started again as a
/// whole when the file was deleted or replaced under it.
///
/// The file is one the user may delete, or replace with a copy (a restore), while processes
/// that have it open keep running. That decides three things:
/// - The journal is a rollback journal, not a write-ahead log. A log and its index are
///   separate files named after the keychain, which outlive the keychain they belong to and
///   which connections keep open between calls: after a delete or a restore, a connection to
///   the new file adopts the old file's log (deleted items come back) and a connection to the
///   old file checkpoints into, truncates or deletes what now belongs to the new one (a
///   restored file is cut down). A rollback journal exists only while a write is under way.
/// - A connection serves a call only while the keychain's name still leads to the file it was
///   opened on; a write checks this again once it holds the write lock, and starts again on
///   the file now in place when it does not (or when SQLite finds its file deleted), so it
///   never writes a file the user has removed or put aside. (A write already under way when
///   the file is replaced ends in the old file, as if it had come just before.)
/// - Every call holds a lock on the keychain's lock place (see `CallLock`).
/// What stays: a journal left by a writer that died before the user replaced the file is taken
/// for the new file's; nothing can tell whose it is.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "connection_pool.hpp"
#include "norvo/platform/keychain.hpp"
#include "sqlite.hpp"

namespace norvo::platform::keychain {

/// What a call does to the keychain file.
enum class CallKind {
  /// Reads an existing file, on a reading connection; a read that finds a journal left by a
  /// writer that died takes a writing connection, which alone can roll it back (on a read-only
  /// file system the keychain then stays unreadable).
  read,
  /// Changes an existing file.
  change,
  /// Adds to the file, making it when there is none.
  add,
};

struct CallRequest {
  const std::filesystem::path& file;
  std::chrono::milliseconds busyTimeout;
  CallKind kind;
};

/// What the statements of a call run on, for as long as its body runs: the connection, inside
/// the call's transaction, under the call lock.
struct Call {
  sqlite::Connection& connection;
  sqlite::Transaction& transaction;
  const std::filesystem::path& file;
};

/// The body of a call: succeeds, or fails with the cause.
using CallBody = std::function<std::expected<void, KeychainFailure>(Call&)>;

/// Runs `body` once the call is open. False, without running it, when there is no keychain
/// to read or change yet (no file, or a file without the items table); the cause when the
/// keychain could not be used.
std::expected<bool, KeychainFailure> runCallBody(ConnectionPool& pool, const CallRequest& request,
                                                 const CallBody& body);

/// `runCallBody` for a body that answers a value: the value, or none when there is no keychain yet.
template <typename Body, typename Answer = typename std::invoke_result_t<Body&, Call&>::value_type>
std::expected<std::optional<Answer>, KeychainFailure> runCall(ConnectionPool& pool,
                                                              const CallRequest& request,
                                                              Body&& body) {
  std::optional<Answer> answer;
  auto ran =
      runCallBody(pool, request, CallBody([&](Call& call) -> std::expected<void, KeychainFailure> {
                    auto answered = body(call);
                    if (!answered) return std::unexpected(std::move(answered.error()));
                    answer = std::move(*answered);
                    return {};
                  }));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return answer;
}

}  // namespace norvo::platform::keychain
