// The SQLite layer under the keychain: what its types refuse to build, and the lifetimes they
// own.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../src/keychain/sqlite.hpp"

namespace norvo::platform::keychain::sqlite {
namespace {

namespace fs = std::filesystem;

// ---- Refused at compile time ----

// A statement text is a literal of the program: nothing made at run time becomes one.
template <typename T>
concept MakesSql = std::is_constructible_v<Sql, T>;

static_assert(MakesSql<const char (&)[9]>);
static_assert(!MakesSql<std::string>);
static_assert(!MakesSql<std::string_view>);
static_assert(!MakesSql<const char*>);

// Bound values are not copied, so a temporary that dies before the statement runs is refused.
template <typename T>
concept BindsText = requires(StatementUse& statement, T&& value) {
  statement.bindText(1, std::forward<T>(value));
};
template <typename T>
concept BindsBlob = requires(StatementUse& statement, T&& value) {
  statement.bindBlob(1, std::forward<T>(value));
};

static_assert(BindsText<const std::string&>);
static_assert(BindsText<std::string_view>);
static_assert(!BindsText<std::string>);
static_assert(!BindsText<const std::string>);
static_assert(BindsBlob<const SecretBytes&>);
static_assert(BindsBlob<ByteView>);
static_assert(!BindsBlob<SecretBytes>);
static_assert(!BindsBlob<Bytes>);

// ---- Lifetimes ----

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    std::string pattern = (fs::temp_directory_path() / "norvo-sqlite-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    file_ = pattern;
  }
  ~SqliteTest() override { fs::remove(file_); }

  Connection open() {
    auto connection = Connection::open(file_, Connection::Mode::readWrite);
    if (!connection) std::abort();
    return std::move(*connection);
  }

  static int rows(Connection& db) {
    auto count = db.statement("SELECT count(*) FROM t");
    if (!count || !count->step().value_or(false)) return -1;
    return std::stoi(count->text(0));
  }

  fs::path file_;
};

TEST_F(SqliteTest, FailedBeginIsNoTransactionAndLeavesTheOpenOneAlone) {
  Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
  auto outer = Transaction::begin(db, Transaction::Kind::write);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  {
    // Nested in an open transaction, BEGIN fails: no guard exists to roll the outer one back.
    const auto inner = Transaction::begin(db, Transaction::Kind::write);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().code, SQLITE_ERROR);
  }
  EXPECT_TRUE(db.inTransaction());
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(rows(db), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
  {
    auto abandoned = Transaction::begin(db, Transaction::Kind::write);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(rows(db), 0);
  {
    auto kept = Transaction::begin(db, Transaction::Kind::write);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(kept->commit());
  }
  EXPECT_EQ(rows(db), 1);
}

TEST_F(SqliteTest, StatementUseEndsWithItsBindsCleared) {
  Connection db = open();
  {
    const std::string value = "bound for one use";
    auto first = db.statement("SELECT ?1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bindText(1, value));
    ASSERT_EQ(first->step(), true);
    EXPECT_EQ(first->text(0), value);
  }
  // The same kept statement, unbound: it holds no pointer to the string that is gone.
  auto second = db.statement("SELECT ?1");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->step(), true);
  EXPECT_EQ(second->text(0), "");
}

TEST_F(SqliteTest, ConnectionClosesWithItsKeptStatements) {
  Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
  ASSERT_EQ(rows(db), 0);  // prepares a statement the connection keeps
  // SQLite refuses to close a handle whose statements are not finalized.
  EXPECT_TRUE(db.close());
}

}  // namespace
}  // namespace norvo::platform::keychain::sqlite
