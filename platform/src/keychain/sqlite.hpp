#pragma once

/// Thin RAII over the SQLite C API for the keychain: a connection that owns its handle and its
/// prepared statements, statement texts that can only be literals of the program, binds that
/// refuse temporaries, and a transaction guard that exists only once begun.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/platform/bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvo::platform::keychain::sqlite {

/// How SQLite failed: its extended result code (the primary code is the low byte) and the
/// system's error number it last met, 0 when none is known.
struct Error {
  int code = 0;
  int systemError = 0;
};

/// The text of a statement. Only a string literal (or another constant array) makes one, so a
/// value can never be spliced into SQL, and the text outlives every connection that keeps its
/// statement prepared.
class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {
    // Reading every character is what makes a text that is not a constant fail to compile.
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (text[i] == '\0') throw "a statement text holds no NUL";
    if (text[N - 1] != '\0') throw "a statement text is a terminated literal";
  }

  constexpr std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

class Connection;

/// One use of a statement kept by its connection: bound, stepped, then reset and cleared when
/// the use ends, so that afterwards it holds no lock and no pointer into the caller's memory.
/// Values are bound without copies, so a bound value must outlive the use: temporaries are
/// refused.
class StatementUse {
 public:
  StatementUse(StatementUse&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  StatementUse& operator=(StatementUse&&) = delete;
  ~StatementUse() { finish(); }

  std::expected<void, Error> bindText(int index, std::string_view text) noexcept;
  void bindText(int, std::string&&) = delete;
  void bindText(int, const std::string&&) = delete;

  /// Binds the bytes as a blob (an empty one when there are none, never NULL).
  std::expected<void, Error> bindBlob(int index, ByteView bytes) noexcept;
  void bindBlob(int, Bytes&&) = delete;
  void bindBlob(int, const Bytes&&) = delete;
  void bindBlob(int, SecretBytes&&) = delete;
  void bindBlob(int, const SecretBytes&&) = delete;

  std::expected<void, Error> bindInt(int index, int value) noexcept;

  /// The next row: true when there is one, false once the statement has run to its end.
  std::expected<bool, Error> step() noexcept;
  /// Runs a statement that answers no rows to its end; a row is a failure too.
  std::expected<void, Error> run() noexcept;

  /// A column of the current row.
  std::string text(int column) const;
  SecretBytes blob(int column) const;

  /// Ends the use now (reset and cleared); the destructor does it otherwise.
  void finish() noexcept;

 private:
  friend class Connection;
  explicit StatementUse(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  Error error(int code) const noexcept;

  sqlite3_stmt* statement_;
};

/// A connection and the statements prepared on it, kept by their texts so that a connection
/// kept open between calls prepares each text once. Its statements are finalized before the
/// handle is closed, by the connection itself.
///
/// Thread safety: one thread at a time (opened without SQLite's own mutex).
class Connection {
 public:
  enum class Mode { readOnly, readWrite };

  /// Opens an existing database file (SQLite never creates one here), with extended result
  /// codes.
  static std::expected<Connection, Error> open(const std::filesystem::path& file,
                                               Mode mode) noexcept;

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection() { close(); }

  /// Finalizes the statements and closes the handle now, saying whether SQLite closed it.
  /// Nothing is left open whatever it answers.
  std::expected<void, Error> close() noexcept;

  void setBusyTimeout(std::chrono::milliseconds timeout) noexcept;
  /// Gives up the lookaside memory, for a connection that serves short reads only.
  void disableLookaside() noexcept;
  /// Whether the file was opened (or could only be opened) read-only.
  bool isReadOnly() const noexcept;
  /// Whether a transaction is open (SQLite is not in autocommit mode).
  bool inTransaction() const noexcept;
  /// The rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const noexcept;

  /// Runs statements that answer no rows (several, separated by semicolons).
  std::expected<void, Error> execute(Sql sql) noexcept;
  /// A use of the statement of `sql`, prepared on first use and kept.
  std::expected<StatementUse, Error> statement(Sql sql) noexcept;
  /// Prepares, steps once and finalizes `sql`, keeping nothing: whether it answered a row.
  std::expected<bool, Error> stepOnce(Sql sql) noexcept;

  /// The failure `code` of this connection, with the system's error number it last met.
  Error error(int code) const noexcept;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

  explicit Connection(sqlite3* db) noexcept : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
  std::vector<std::pair<std::string_view, Statement>> statements_;
};

/// One transaction of a connection, rolled back when it ends unless committed. There is none
/// unless BEGIN succeeded, so a failed begin never rolls back someone else's transaction.
class Transaction {
 public:
  enum class Kind {
    read,
    /// Takes the write lock up front (BEGIN IMMEDIATE), so writers wait for each other under
    /// the busy timeout instead of failing when a read turns into a write.
    write,
  };

  static std::expected<Transaction, Error> begin(Connection& connection, Kind kind) noexcept;

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  /// Commits; after a failed commit the transaction is still open and rolls back at its end.
  std::expected<void, Error> commit() noexcept;

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}

  Connection* connection_;  ///< null once committed (or moved from)
};

}  // namespace norvo::platform::keychain::sqlite
