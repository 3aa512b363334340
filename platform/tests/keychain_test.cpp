#include "norvo/platform/keychain.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace norvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kService = "svc";
constexpr std::string_view kAccessible = keychainAccessibleAfterFirstUnlockThisDeviceOnly;

// ---- Helpers ----

// A fresh directory, removed with everything in it at the end of the test.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "norvo-keychain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

KeychainQuery query(std::optional<std::string> group, std::optional<std::string> account,
                    std::string_view service = kService) {
  KeychainQuery q;
  q.service = std::string(service);
  q.accessGroup = std::move(group);
  q.account = std::move(account);
  q.useDataProtectionKeychain = true;
  return q;
}

KeychainQuery dataOf(std::optional<std::string> group, std::string account,
                     std::string_view service = kService) {
  KeychainQuery q = query(std::move(group), std::move(account), service);
  q.returnData = true;
  return q;
}

KeychainQuery everything(std::optional<std::string> group, std::string_view service = kService) {
  KeychainQuery q = query(std::move(group), std::nullopt, service);
  q.returnData = true;
  q.returnAttributes = true;
  q.matchLimit = KeychainMatchLimit::all;
  return q;
}

std::string text(const SecretBytes& bytes) { return std::string(textOf(bytes)); }

// The data found for one account, or none.
std::optional<std::string> read(const Keychain& keychain, std::optional<std::string> group,
                                std::string account, std::string_view service = kService) {
  const auto found = keychain.copyMatching(dataOf(std::move(group), std::move(account), service));
  if (found.status != KeychainStatus::success) return std::nullopt;
  return text(std::get<SecretBytes>(found.result));
}

std::int32_t add(const Keychain& keychain, std::optional<std::string> group, std::string account,
                 std::string_view data, std::string_view service = kService) {
  return keychain.add(query(std::move(group), std::move(account), service), bytesOf(data),
                      kAccessible);
}

// "group/account=data" for every item of the service, in the keychain's order.
std::vector<std::string> listing(const Keychain& keychain, std::string_view service = kService) {
  const auto found = keychain.copyMatching(everything(std::nullopt, service));
  std::vector<std::string> lines;
  if (found.status != KeychainStatus::success) return lines;
  for (const KeychainItem& item : std::get<std::vector<KeychainItem>>(found.result))
    lines.push_back(item.accessGroup.value_or("-") + "/" + item.account + "=" + text(*item.data));
  return lines;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` to its end in another process, as another program of the user would, and
// answers its exit code (-1 when it did not exit by itself).
int inChildProcess(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using RawDatabase = std::unique_ptr<sqlite3, SqliteCloser>;

// A second connection of the test's own, to hold locks and files open.
RawDatabase rawConnection(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  return RawDatabase(db);
}

int exec(const RawDatabase& db, const char* sql) {
  return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
}

class KeychainTest : public ::testing::Test {
 protected:
  TemporaryDirectory directory_;
  fs::path file_ = directory_.path() / "norvo" / "keychain.db";
  Keychain keychain_{file_, 100ms};
};

// ---- The four calls ----

TEST_F(KeychainTest, AddThenCopyAnswersTheDataOfThatAccount) {
  EXPECT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  EXPECT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::success);
  EXPECT_EQ(read(keychain_, std::nullopt, "a"), "alpha");
  EXPECT_EQ(read(keychain_, std::nullopt, "b"), "beta");
  const auto missing = keychain_.copyMatching(dataOf(std::nullopt, "c"));
  EXPECT_EQ(missing.status, KeychainStatus::itemNotFound);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(missing.result));
  EXPECT_EQ(read(keychain_, std::nullopt, "a", "other service"), std::nullopt);
}

TEST_F(KeychainTest, AddOfATakenItemIsDuplicateAndKeepsTheFirst) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "first"), KeychainStatus::success);
  EXPECT_EQ(add(keychain_, std::nullopt, "a", "second"), KeychainStatus::duplicateItem);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=first"});
}

TEST_F(KeychainTest, UpdateReplacesOnlyTheData) {
  ASSERT_EQ(keychain_.add(query(std::nullopt, "a"), bytesOf("old"), "whenUnlocked"),
            KeychainStatus::success);
  ASSERT_EQ(add(keychain_, std::nullopt, "b", "bee"), KeychainStatus::success);
  EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("new")), KeychainStatus::success);

  KeychainQuery attributes = dataOf(std::nullopt, "a");
  attributes.returnAttributes = true;
  const auto found = keychain_.copyMatching(attributes);
  ASSERT_EQ(found.status, KeychainStatus::success);
  const auto& item = std::get<KeychainItem>(found.result);
  EXPECT_EQ(text(*item.data), "new");
  EXPECT_EQ(item.accessibility, "whenUnlocked");
  // The updated item keeps its place, ahead of the later one.
  EXPECT_EQ(listing(keychain_), (std::vector<std::string>{"-/a=new", "-/b=bee"}));
}

TEST_F(KeychainTest, UpdateAndDeleteWithoutMatchAreItemNotFound) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  EXPECT_EQ(keychain_.update(query(std::nullopt, "b"), bytesOf("x")), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "b")), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::success);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::itemNotFound);
  EXPECT_EQ(read(keychain_, std::nullopt, "a"), std::nullopt);
}

TEST_F(KeychainTest, DeleteWithoutAccountEmptiesTheServiceOnly) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "1"), KeychainStatus::success);
  ASSERT_EQ(add(keychain_, "G", "b", "2"), KeychainStatus::success);
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "3", "other"), KeychainStatus::success);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, std::nullopt)), KeychainStatus::success);
  EXPECT_TRUE(listing(keychain_).empty());
  EXPECT_EQ(listing(keychain_, "other"), std::vector<std::string>{"-/a=3"});
}

TEST_F(KeychainTest, DataIsKeptByteForByte) {
  const std::string binary("\0\x01\xff\xfe{\"\n", 8);
  const std::string large(300'000, 'x');
  for (const std::string& data : {std::string(), binary, large}) {
    SCOPED_TRACE(data.size());
    ASSERT_EQ(add(keychain_, std::nullopt, "a", data), KeychainStatus::success);
    EXPECT_EQ(read(keychain_, std::nullopt, "a"), data);
    ASSERT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::success);
  }
}

// ---- The shape of what copyMatching answers ----

enum class Shape { nothing, data, item, itemWithData, items, itemsWithData };

struct ShapeCase {
  std::string_view name;
  bool returnData;
  bool returnAttributes;
  KeychainMatchLimit limit;
  Shape expected;
};

constexpr ShapeCase kShapeCases[] = {
    {"NoReturnOne", false, false, KeychainMatchLimit::one, Shape::nothing},
    {"NoReturnAll", false, false, KeychainMatchLimit::all, Shape::nothing},
    {"DataOne", true, false, KeychainMatchLimit::one, Shape::data},
    {"AttributesOne", false, true, KeychainMatchLimit::one, Shape::item},
    {"BothOne", true, true, KeychainMatchLimit::one, Shape::itemWithData},
    {"AttributesAll", false, true, KeychainMatchLimit::all, Shape::items},
    {"DataAll", true, false, KeychainMatchLimit::all, Shape::itemsWithData},
    {"BothAll", true, true, KeychainMatchLimit::all, Shape::itemsWithData},
};

class KeychainCopyShape : public KeychainTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(KeychainCopyShape, FollowsTheQuery) {
  const ShapeCase& c = GetParam();
  ASSERT_EQ(add(keychain_, "G", "a", "alpha"), KeychainStatus::success);
  ASSERT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::success);
  KeychainQuery q = query(std::nullopt, std::nullopt);
  q.returnData = c.returnData;
  q.returnAttributes = c.returnAttributes;
  q.matchLimit = c.limit;
  const auto found = keychain_.copyMatching(q);
  ASSERT_EQ(found.status, KeychainStatus::success);
  switch (c.expected) {
    case Shape::nothing:
      EXPECT_TRUE(std::holds_alternative<std::monostate>(found.result));
      break;
    case Shape::data:  // the oldest of the two matches
      EXPECT_EQ(text(std::get<SecretBytes>(found.result)), "alpha");
      break;
    case Shape::item:
    case Shape::itemWithData: {
      const auto& item = std::get<KeychainItem>(found.result);
      EXPECT_EQ(item.itemClass, KeychainItemClass::genericPassword);
      EXPECT_EQ(item.service, kService);
      EXPECT_EQ(item.accessGroup, "G");
      EXPECT_EQ(item.account, "a");
      EXPECT_EQ(item.accessibility, kAccessible);
      EXPECT_EQ(item.data.has_value(), c.expected == Shape::itemWithData);
      break;
    }
    case Shape::items:
    case Shape::itemsWithData: {
      const auto& items = std::get<std::vector<KeychainItem>>(found.result);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].account, "a");
      EXPECT_EQ(items[1].account, "b");
      EXPECT_EQ(items[1].accessGroup, std::nullopt);
      for (const auto& item : items)
        EXPECT_EQ(item.data.has_value(), c.expected == Shape::itemsWithData);
      if (c.expected == Shape::itemsWithData) {
        EXPECT_EQ(text(*items[1].data), "beta");
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeychainCopyShape, ::testing::ValuesIn(kShapeCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Access groups ----

struct GroupCase {
  std::string_view name;
  std::optional<std::string_view> group;
  std::vector<std::string> matched;  // listing lines of the items the group matches
};

const GroupCase kGroupCases[] = {
    {"NoGroupMatchesEveryGroup", std::nullopt, {"A/x=in A", "B/x=in B", "-/x=in none"}},
    {"GroupMatchesOnlyItsItems", "A", {"A/x=in A"}},
    {"EmptyGroupMatchesItemsWithoutGroup", "", {"-/x=in none"}},
    {"UnknownGroupMatchesNothing", "C", {}},
    {"GroupIsCaseSensitive", "a", {}},
};

class KeychainGroups : public KeychainTest, public ::testing::WithParamInterface<GroupCase> {
 protected:
  void SetUp() override {
    // The same account in two groups and in none: three distinct items.
    ASSERT_EQ(add(keychain_, "A", "x", "in A"), KeychainStatus::success);
    ASSERT_EQ(add(keychain_, "B", "x", "in B"), KeychainStatus::success);
    ASSERT_EQ(add(keychain_, std::nullopt, "x", "in none"), KeychainStatus::success);
  }
  std::optional<std::string> group() const {
    if (!GetParam().group) return std::nullopt;
    return std::string(*GetParam().group);
  }
};

TEST_P(KeychainGroups, CopyAllFindsTheGroupsItems) {
  const auto found = keychain_.copyMatching(everything(group()));
  std::vector<std::string> lines;
  if (found.status == KeychainStatus::success) {
    for (const auto& item : std::get<std::vector<KeychainItem>>(found.result))
      lines.push_back(item.accessGroup.value_or("-") + "/" + item.account + "=" + text(*item.data));
  } else {
    EXPECT_EQ(found.status, KeychainStatus::itemNotFound);
  }
  EXPECT_EQ(lines, GetParam().matched);
}

TEST_P(KeychainGroups, UpdateChangesOnlyTheGroupsItems) {
  const auto status = keychain_.update(query(group(), "x"), bytesOf("changed"));
  EXPECT_EQ(status,
            GetParam().matched.empty() ? KeychainStatus::itemNotFound : KeychainStatus::success);
  std::size_t changed = 0;
  for (const std::string& line : listing(keychain_)) changed += line.ends_with("=changed") ? 1 : 0;
  EXPECT_EQ(changed, GetParam().matched.size());
}

TEST_P(KeychainGroups, DeleteRemovesOnlyTheGroupsItems) {
  keychain_.deleteMatching(query(group(), "x"));
  EXPECT_EQ(listing(keychain_).size(), 3 - GetParam().matched.size());
}

INSTANTIATE_TEST_SUITE_P(Groups, KeychainGroups, ::testing::ValuesIn(kGroupCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainTest, ItemsWithoutGroupAreUniqueToo) {
  ASSERT_EQ(add(keychain_, std::nullopt, "x", "first"), KeychainStatus::success);
  EXPECT_EQ(add(keychain_, std::nullopt, "x", "second"), KeychainStatus::duplicateItem);
  EXPECT_EQ(add(keychain_, "", "x", "third"), KeychainStatus::duplicateItem);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/x=first"});
}

// ---- Outside texts stay data ----

struct InjectionCase {
  std::string_view name;
  std::string_view text;
};

const InjectionCase kInjectionCases[] = {
    {"QuoteOrTrue", "x' OR '1'='1"},
    {"DropTable", "'; DROP TABLE items; --"},
    {"DoubleQuotes", "\" OR \"\"=\""},
    {"LikeWildcards", "%_%"},
    {"Comment", "a /* b */ -- c"},
    {"Semicolons", "a; DELETE FROM items;"},
    {"NulInside", std::string_view("a\0b", 3)},
    {"Empty", ""},
    {"NotUtf8", "\xff\xfe"},
    {"QuestionMarkParameter", "?1"},
};

class KeychainInjection : public KeychainTest,
                          public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(KeychainInjection, AccountIsMatchedExactly) {
  const std::string account(GetParam().text);
  ASSERT_EQ(add(keychain_, std::nullopt, "innocent", "keep"), KeychainStatus::success);
  ASSERT_EQ(add(keychain_, std::nullopt, account, "planted"), KeychainStatus::success);
  EXPECT_EQ(read(keychain_, std::nullopt, account), "planted");
  EXPECT_EQ(read(keychain_, std::nullopt, "innocent"), "keep");
  EXPECT_EQ(keychain_.update(query(std::nullopt, account), bytesOf("changed")),
            KeychainStatus::success);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, account)), KeychainStatus::success);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/innocent=keep"});
}

TEST_P(KeychainInjection, ServiceAndGroupAreMatchedExactly) {
  const std::string hostile(GetParam().text);
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "keep"), KeychainStatus::success);
  ASSERT_EQ(add(keychain_, hostile, "a", "planted", hostile), KeychainStatus::success);
  EXPECT_EQ(read(keychain_, hostile, "a", hostile), "planted");
  EXPECT_EQ(read(keychain_, std::nullopt, "a"), "keep");
  if (!hostile.empty()) {
    EXPECT_EQ(read(keychain_, hostile, "a"), std::nullopt);
  }
  EXPECT_EQ(keychain_.deleteMatching(query(hostile, std::nullopt, hostile)),
            KeychainStatus::success);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=keep"});
}

INSTANTIATE_TEST_SUITE_P(Texts, KeychainInjection, ::testing::ValuesIn(kInjectionCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Refused calls ----

TEST_F(KeychainTest, CallsThatDoNotAskForTheDataProtectionKeychainAreRefused) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  KeychainQuery q = dataOf(std::nullopt, "a");
  q.useDataProtectionKeychain = false;
  EXPECT_EQ(keychain_.copyMatching(q).status, KeychainStatus::param);
  EXPECT_EQ(keychain_.update(q, bytesOf("x")), KeychainStatus::param);
  EXPECT_EQ(keychain_.deleteMatching(q), KeychainStatus::param);
  q.account = "b";
  EXPECT_EQ(keychain_.add(q, bytesOf("x"), kAccessible), KeychainStatus::param);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=alpha"});
}

TEST_F(KeychainTest, AddNeedsAnAccountAndAnAccessibility) {
  EXPECT_EQ(keychain_.add(query(std::nullopt, std::nullopt), bytesOf("x"), kAccessible),
            KeychainStatus::param);
  EXPECT_EQ(keychain_.add(query(std::nullopt, "a"), bytesOf("x"), ""), KeychainStatus::param);
  EXPECT_FALSE(fs::exists(file_));
}

// ---- The file ----

TEST_F(KeychainTest, MissingFileReadsAsEmptyAndIsNotCreatedByReads) {
  EXPECT_EQ(keychain_.copyMatching(dataOf(std::nullopt, "a")).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain_.copyMatching(everything(std::nullopt)).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("x")), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::itemNotFound);
  EXPECT_FALSE(fs::exists(file_.parent_path()));
}

TEST(KeychainPath, EmptyPathIsNotAvailable) {
  const Keychain keychain{fs::path()};
  EXPECT_EQ(keychain.copyMatching(dataOf(std::nullopt, "a")).status, KeychainStatus::notAvailable);
  EXPECT_EQ(add(keychain, std::nullopt, "a", "x"), KeychainStatus::notAvailable);
}

class KeychainCreationModes : public KeychainTest, public ::testing::WithParamInterface<mode_t> {
 protected:
  void TearDown() override { ::umask(previous_); }
  mode_t previous_ = ::umask(022);
};

TEST_P(KeychainCreationModes, DirectoryIs0700AndFilesAre0600WhateverTheUmask) {
  const fs::path deep = directory_.path() / "one" / "two" / "keychain.db";
  const Keychain keychain{deep};
  ::umask(GetParam());
  ASSERT_EQ(add(keychain, std::nullopt, "a", "alpha"), KeychainStatus::success);
  EXPECT_EQ(modeOf(directory_.path() / "one"), 0700u);
  EXPECT_EQ(modeOf(directory_.path() / "one" / "two"), 0700u);
  EXPECT_EQ(modeOf(deep), 0600u);

  // In the middle of a write, the journal beside the keychain holds item data too.
  {
    RawDatabase writer = rawConnection(deep);
    ASSERT_EQ(exec(writer, "BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(exec(writer, "DELETE FROM items"), SQLITE_OK);
    fs::path journal = deep;
    journal += "-journal";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(modeOf(journal), 0600u);
    ASSERT_EQ(exec(writer, "ROLLBACK"), SQLITE_OK);
  }
  ASSERT_EQ(add(keychain, std::nullopt, "b", "beta"), KeychainStatus::success);
  EXPECT_EQ(listing(keychain).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, KeychainCreationModes, ::testing::Values(0, 022, 077, 0277),
                         [](const auto& tc) { return "Umask0" + std::to_string(tc.param); });

// Each way of making the file unsafe, applied to a keychain holding one item, and undone.
struct RefusalCase {
  std::string_view name;
  std::string_view suffix;  // the file altered: the keychain itself or a companion
  mode_t mode;
  bool ownedByNobody;
};

constexpr RefusalCase kRefusalCases[] = {
    {"GroupReadable", "", 0640, false},        {"WorldReadable", "", 0644, false},
    {"GroupWritable", "", 0620, false},        {"OthersWritable", "", 0602, false},
    {"OwnedByAnotherUser", "", 0600, true},    {"WalWorldReadable", "-wal", 0644, false},
    {"ShmGroupWritable", "-shm", 0660, false}, {"WalOwnedByAnotherUser", "-wal", 0600, true},
};

class KeychainRefusal : public KeychainTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KeychainRefusal, IsNeitherUsedNorRepaired) {
  const RefusalCase& c = GetParam();
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  fs::path altered = file_;
  altered += std::string(c.suffix);
  if (!fs::exists(altered)) std::ofstream(altered).close();
  ASSERT_EQ(::chmod(altered.c_str(), c.mode), 0);
  if (c.ownedByNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(altered.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string before = fileBytes(file_);

  const auto found = keychain_.copyMatching(dataOf(std::nullopt, "a"));
  EXPECT_EQ(found.status, KeychainStatus::notAvailable);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(found.result));
  EXPECT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("x")), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::notAvailable);
  EXPECT_EQ(modeOf(altered), c.mode);
  EXPECT_EQ(fileBytes(file_), before);

  // Made private again, the keychain holds what it held.
  if (c.ownedByNobody) {
    ASSERT_EQ(::chown(altered.c_str(), ::geteuid(), ::getegid()), 0);
  }
  ASSERT_EQ(::chmod(altered.c_str(), 0600), 0);
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=alpha"});
}

INSTANTIATE_TEST_SUITE_P(Unsafe, KeychainRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainTest, DirectoryInPlaceOfTheFileIsNotAvailable) {
  fs::create_directories(file_);
  EXPECT_EQ(keychain_.copyMatching(dataOf(std::nullopt, "a")).status, KeychainStatus::notAvailable);
  EXPECT_EQ(add(keychain_, std::nullopt, "a", "x"), KeychainStatus::notAvailable);
}

struct CorruptCase {
  std::string_view name;
  std::string bytes;
};

const CorruptCase kCorruptCases[] = {
    {"Garbage", std::string(8192, '\x5a')},
    {"HeaderThenGarbage", std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f')},
    {"Text", "not a database at all\n"},
};

class KeychainCorrupt : public KeychainTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(KeychainCorrupt, IsNotAvailableAndLeftAsItWas) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_, std::ios::binary) << GetParam().bytes;
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);

  const auto found = keychain_.copyMatching(everything(std::nullopt));
  EXPECT_EQ(found.status, KeychainStatus::notAvailable);
  EXPECT_EQ(add(keychain_, std::nullopt, "a", "x"), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("x")), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::notAvailable);
  EXPECT_EQ(fileBytes(file_), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, KeychainCorrupt, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainTest, ForeignTableLayoutIsNotAvailable) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_).close();
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  {
    RawDatabase other = rawConnection(file_);
    ASSERT_EQ(exec(other, "CREATE TABLE items (x INTEGER)"), SQLITE_OK);
  }
  EXPECT_EQ(keychain_.copyMatching(everything(std::nullopt)).status, KeychainStatus::notAvailable);
  EXPECT_EQ(add(keychain_, std::nullopt, "a", "x"), KeychainStatus::notAvailable);
}

// ---- Locks held by another connection ----

TEST_F(KeychainTest, WriterHoldingTheLockPastTheTimeoutFailsWritesButNotReads) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  {
    RawDatabase other = rawConnection(file_);
    ASSERT_EQ(exec(other, "BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(exec(other, "DELETE FROM items"), SQLITE_OK);  // not committed

    // Readers see the last committed state beside a writer that has not begun to commit.
    EXPECT_EQ(read(keychain_, std::nullopt, "a"), "alpha");
    EXPECT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::notAvailable);
    EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("x")),
              KeychainStatus::notAvailable);
    EXPECT_EQ(keychain_.deleteMatching(query(std::nullopt, "a")), KeychainStatus::notAvailable);
    ASSERT_EQ(exec(other, "ROLLBACK"), SQLITE_OK);
  }
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=alpha"});
  EXPECT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::success);
}

TEST_F(KeychainTest, ExclusiveLockPastTheTimeoutFailsEveryCall) {
  // Written by another process, so that this one holds nothing of the file when the lock is
  // taken.
  ASSERT_EQ(inChildProcess([&] { return add(keychain_, std::nullopt, "a", "alpha"); }),
            KeychainStatus::success);
  {
    RawDatabase other = rawConnection(file_);
    ASSERT_EQ(exec(other, "PRAGMA locking_mode = EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(exec(other, "BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(exec(other, "SELECT count(*) FROM items"), SQLITE_OK);

    const auto found = keychain_.copyMatching(everything(std::nullopt));
    EXPECT_EQ(found.status, KeychainStatus::notAvailable);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(found.result));
    EXPECT_EQ(add(keychain_, std::nullopt, "b", "beta"), KeychainStatus::notAvailable);
    EXPECT_EQ(keychain_.update(query(std::nullopt, "a"), bytesOf("x")),
              KeychainStatus::notAvailable);
    ASSERT_EQ(exec(other, "COMMIT"), SQLITE_OK);
  }
  EXPECT_EQ(listing(keychain_), std::vector<std::string>{"-/a=alpha"});
}

// ---- Other users ----

// What another user (nobody) makes at the place of the lock file before the keychain is made.
enum class Premade { nothing, file, symlink };

struct OtherUserCase {
  std::string_view name;
  mode_t directoryMode;  ///< of the keychain's directory
  Premade premade;
};

const OtherUserCase kOtherUserCases[] = {
    {"DirectoryReadableByOthers", /*directoryMode=*/0755, Premade::nothing},
    {"ForeignFileAtTheLockPlace", /*directoryMode=*/01777, Premade::file},
    {"ForeignSymlinkAtTheLockPlace", /*directoryMode=*/01777, Premade::symlink},
};

class KeychainOtherUser : public ::testing::TestWithParam<OtherUserCase> {
 protected:
  static constexpr uid_t kNobody = 65534;

  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  // Starts a process of user nobody that makes what the case says, then locks, exclusively
  // and for as long as it lives, every file it can open among the directory, the lock file's
  // place and what that leads to. Returns once it holds them.
  void startHolder(const fs::path& directory, const fs::path& lockPlace, const fs::path& decoy) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      ::close(ready[0]);
      const gid_t group = kNobody;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(1);
      if (GetParam().premade == Premade::file)
        ::close(::open(lockPlace.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
      if (GetParam().premade == Premade::symlink) {
        const int fd = ::open(decoy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, "decoy", 5) != 5) ::_exit(2);
        ::close(fd);
        if (::symlink(decoy.c_str(), lockPlace.c_str()) != 0) ::_exit(3);
      }
      for (const fs::path& path : {directory, lockPlace}) {
        const int fd = ::open(path.c_str(), O_RDONLY);  // left open: the lock lasts with it
        if (fd >= 0) ::flock(fd, LOCK_EX);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the process of user nobody did not start";
    ::close(ready[0]);
  }

  TemporaryDirectory top_;
  pid_t holder_ = -1;
};

TEST_P(KeychainOtherUser, CannotBlockNorRedirectTheKeychain) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(top_.path().c_str(), 0755), 0);
  const fs::path directory = top_.path() / "shared";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(directory.c_str(), GetParam().directoryMode), 0);
  const fs::path file = directory / "demo.db";
  const fs::path lockPlace = directory / "demo.db.lock";
  const fs::path decoy = directory / "nobodys";
  startHolder(directory, lockPlace, decoy);

  // The default busy timeout: a call that waited for nobody's locks would fail.
  const Keychain keychain{file};
  ASSERT_EQ(add(keychain, std::nullopt, "a", "alpha"), KeychainStatus::success);
  EXPECT_EQ(inChildProcess([&] { return add(Keychain{file}, std::nullopt, "b", "beta"); }),
            KeychainStatus::success);
  EXPECT_EQ(keychain.update(query(std::nullopt, "a"), bytesOf("again")), KeychainStatus::success);
  EXPECT_EQ(listing(keychain), (std::vector<std::string>{"-/a=again", "-/b=beta"}));
  if (GetParam().premade == Premade::symlink) {
    EXPECT_TRUE(fs::is_symlink(lockPlace));
    EXPECT_EQ(fileBytes(decoy), "decoy");
  }
  if (GetParam().premade == Premade::nothing) {
    EXPECT_EQ(modeOf(lockPlace), 0600u);  // only its user can open it
  }
}

INSTANTIATE_TEST_SUITE_P(Places, KeychainOtherUser, ::testing::ValuesIn(kOtherUserCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- A writer that died in the middle of a write ----

TEST_F(KeychainTest, ReadAfterAWriterDiedMidWriteRollsItsJournalBack) {
  const std::string data(100'000, 'x');  // spans many pages
  ASSERT_EQ(add(keychain_, std::nullopt, "a", data), KeychainStatus::success);
  // A writer whose change spilled into the file before it died: the journal it leaves is hot.
  ASSERT_EQ(inChildProcess([&] {
              RawDatabase db = rawConnection(file_);
              if (exec(db, "PRAGMA cache_size = 1") != SQLITE_OK ||
                  exec(db, "BEGIN IMMEDIATE") != SQLITE_OK ||
                  exec(db, "UPDATE items SET data = zeroblob(100000)") != SQLITE_OK)
                return 1;
              ::_exit(0);  // before anything ends the transaction
            }),
            0);
  {
    // Only a connection that may write can roll it back.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const RawDatabase reader(raw);
    sqlite3_extended_result_codes(raw, 1);
    ASSERT_EQ(exec(reader, "SELECT count(*) FROM items"), SQLITE_READONLY_ROLLBACK);
  }
  const auto found = read(keychain_, std::nullopt, "a");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found == data);  // (a mismatch would print 100 kB)
}

// ---- A file deleted, put aside or restored while a process keeps it open ----

// Another process of the user that keeps using the keychain between the test's steps (as the
// extension does while input keeps arriving): it answers "list" with the listing and
// "add ACCOUNT DATA" with the status, one line each.
class KeychainUser {
 public:
  explicit KeychainUser(const fs::path& file) {
    int commands[2];
    int answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      serve(Keychain{file, 2000ms}, commands[0], answers[1]);
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  KeychainUser(const KeychainUser&) = delete;
  KeychainUser& operator=(const KeychainUser&) = delete;
  ~KeychainUser() {
    ::close(commands_);
    ::close(answers_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "<gone>";
    return readLine(answers_);
  }

 private:
  static std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  static void serve(const Keychain& keychain, int commands, int answers) {
    for (std::string command = readLine(commands); !command.empty(); command = readLine(commands)) {
      std::string answer;
      if (command == "list") {
        for (const std::string& item : listing(keychain)) answer += item + " ";
      } else if (command.starts_with("add ")) {
        const std::size_t space = command.find(' ', 4);
        answer = std::to_string(
            add(keychain, std::nullopt, command.substr(4, space - 4), command.substr(space + 1)));
      }
      answer += "\n";
      if (::write(answers, answer.data(), answer.size()) < 0) return;
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

std::string integrityOf(const fs::path& file) {
  RawDatabase db = rawConnection(file);
  std::string answer;
  sqlite3_exec(
      db.get(), "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &answer, nullptr);
  return answer;
}

// Adds from a process of its own, which ends after the call (as one run of the tool):
// success, or 1 when the add failed.
std::int32_t addElsewhere(const fs::path& file, std::string account, std::string data) {
  return inChildProcess([&] {
    return add(Keychain{file}, std::nullopt, account, data) == KeychainStatus::success ? 0 : 1;
  });
}

std::vector<std::string> listElsewhere(const fs::path& file) {
  std::vector<std::string> lines;
  KeychainUser other(file);
  std::string all = other.ask("list");
  for (std::size_t start = 0, end; (end = all.find(' ', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(all.substr(start, end - start));
  return lines;
}

struct RemovalCase {
  std::string_view name;
  bool putAside;  // moved to another name instead of deleted
};

constexpr RemovalCase kRemovalCases[] = {{"Deleted", false}, {"PutAside", true}};

class KeychainRemovedUnderAUser : public KeychainTest,
                                  public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(KeychainRemovedUnderAUser, NothingOfTheOldFileComesBackOrIsWritten) {
  const fs::path aside = directory_.path() / "aside.db";
  ASSERT_EQ(addElsewhere(file_, "a", "one"), KeychainStatus::success);
  KeychainUser user(file_);
  ASSERT_EQ(user.ask("list"), "-/a=one ");
  ASSERT_EQ(addElsewhere(file_, "b", "two"), KeychainStatus::success);

  if (GetParam().putAside)
    fs::rename(file_, aside);
  else
    fs::remove(file_);
  const std::string asideBefore = GetParam().putAside ? fileBytes(aside) : "";

  ASSERT_EQ(addElsewhere(file_, "c", "three"), KeychainStatus::success);
  EXPECT_EQ(user.ask("list"), "-/c=three ");
  EXPECT_EQ(user.ask("add d four"), std::to_string(KeychainStatus::success));
  EXPECT_EQ(listElsewhere(file_), (std::vector<std::string>{"-/c=three", "-/d=four"}));
  EXPECT_EQ(integrityOf(file_), "ok");
  if (GetParam().putAside) {
    EXPECT_EQ(fileBytes(aside), asideBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, KeychainRemovedUnderAUser, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainTest, FileRestoredUnderAUserStaysWhole) {
  ASSERT_EQ(addElsewhere(file_, "a", "one"), KeychainStatus::success);
  ASSERT_EQ(addElsewhere(file_, "b", "two"), KeychainStatus::success);
  const fs::path backup = directory_.path() / "backup.db";
  fs::copy_file(file_, backup);

  KeychainUser user(file_);
  ASSERT_EQ(user.ask("list"), "-/a=one -/b=two ");
  ASSERT_EQ(addElsewhere(file_, "c", "three"), KeychainStatus::success);
  ASSERT_EQ(inChildProcess([&] {
              return Keychain{file_}.deleteMatching(query(std::nullopt, "a")) ==
                             KeychainStatus::success
                         ? 0
                         : 1;
            }),
            0);

  // cp backup t && mv t keychain.db
  const fs::path copy = directory_.path() / "norvo" / "t";
  fs::copy_file(backup, copy);
  fs::rename(copy, file_);

  EXPECT_EQ(user.ask("list"), "-/a=one -/b=two ");
  EXPECT_EQ(user.ask("add d four"), std::to_string(KeychainStatus::success));
  EXPECT_EQ(listElsewhere(file_), (std::vector<std::string>{"-/a=one", "-/b=two", "-/d=four"}));
  EXPECT_EQ(integrityOf(file_), "ok");
}

// ---- The file system: read-only, full ----

// A small file system of the test's own (tmpfs), unmounted at the end; only root may mount.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where, std::size_t bytes) : where_(where) {
    fs::create_directories(where_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::geteuid() == 0 && std::system(("mount -t tmpfs -o " + options + " norvo-test " +
                                                where_.string() + " 2>/dev/null")
                                                   .c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) std::system(("umount " + where_.string()).c_str());
  }
  bool mounted() const { return mounted_; }
  bool remount(const char* mode) const {
    return std::system(("mount -o remount," + std::string(mode) + " " + where_.string()).c_str()) ==
           0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// The observer's last word, kept by the test.
struct FailureWitness {
  std::shared_ptr<std::optional<KeychainFailure>> last =
      std::make_shared<std::optional<KeychainFailure>>();
  KeychainFailureObserver observer() const {
    return [last = last](const KeychainFailure& failure) { *last = failure; };
  }
  std::optional<KeychainProblem> problem() const {
    if (!*last) return std::nullopt;
    return (*last)->problem;
  }
};

TEST_F(KeychainTest, ReadOnlyFileSystemIsReadAndRefusesWrites) {
  const fs::path mountPoint = directory_.path() / "mnt";
  const SmallFileSystem small(mountPoint, 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path file = mountPoint / "keychain.db";
  ASSERT_EQ(add(Keychain{file}, std::nullopt, "a", "alpha"), KeychainStatus::success);
  closeIdleKeychainConnections();  // a file open for writing keeps the system from remounting
  ASSERT_TRUE(small.remount("ro"));

  const FailureWitness witness;
  const Keychain keychain{file, 100ms, witness.observer()};
  EXPECT_EQ(read(keychain, std::nullopt, "a"), "alpha");
  EXPECT_EQ(listing(keychain), std::vector<std::string>{"-/a=alpha"});
  EXPECT_EQ(add(keychain, std::nullopt, "b", "beta"), KeychainStatus::notAvailable);
  EXPECT_EQ(witness.problem(), KeychainProblem::readOnly);
  witness.last->reset();
  EXPECT_EQ(keychain.deleteMatching(query(std::nullopt, "a")), KeychainStatus::notAvailable);
  EXPECT_EQ(witness.problem(), KeychainProblem::readOnly);
  EXPECT_TRUE(small.remount("rw"));
  EXPECT_EQ(listing(keychain), std::vector<std::string>{"-/a=alpha"});
}

// Fills the file system of `directory` until `left` bytes are free.
void fillUntil(const fs::path& filler, std::size_t left) {
  const fs::space_info space = fs::space(filler.parent_path());
  std::ofstream out(filler, std::ios::binary | std::ios::trunc);
  if (space.available > left) {
    const std::string block(4096, '\0');
    for (std::size_t written = 0; written + left < space.available; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

TEST_F(KeychainTest, CreationOnAFullFileSystemLeavesAWholeKeychainOrNone) {
  const fs::path mountPoint = directory_.path() / "mnt";
  const SmallFileSystem small(mountPoint, 256 << 10);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path file = mountPoint / "norvo" / "keychain.db";
  const fs::path filler = mountPoint / "filler";
  int failures = 0;
  for (std::size_t left = 0; left <= (96u << 10); left += 4096) {
    SCOPED_TRACE(left);
    fs::remove_all(file.parent_path());
    fillUntil(filler, left);
    const FailureWitness witness;
    const Keychain keychain{file, 100ms, witness.observer()};
    const std::int32_t status = add(keychain, std::nullopt, "a", std::string(600, 'x'));
    if (status == KeychainStatus::success) {
      EXPECT_EQ(read(keychain, std::nullopt, "a"), std::string(600, 'x'));
      EXPECT_EQ(integrityOf(file), "ok");
    } else {
      ++failures;
      EXPECT_EQ(status, KeychainStatus::notAvailable);
      EXPECT_EQ(witness.problem(), KeychainProblem::full);
      // Nothing half made is left: the keychain reads as empty, and takes items once there
      // is room.
      EXPECT_FALSE(fs::exists(file));
      std::vector<std::string> left_behind;
      if (fs::exists(file.parent_path()))
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
          left_behind.push_back(entry.path().filename().string());
      EXPECT_EQ(left_behind, std::vector<std::string>{});
      EXPECT_EQ(keychain.copyMatching(everything(std::nullopt)).status,
                KeychainStatus::itemNotFound);
      fs::remove(filler);
      EXPECT_EQ(add(keychain, std::nullopt, "a", "room"), KeychainStatus::success);
      EXPECT_EQ(listing(keychain), std::vector<std::string>{"-/a=room"});
    }
    fs::remove(filler);
  }
  EXPECT_GT(failures, 0) << "the file system never ran out: the test proves nothing";
}

// ---- What creations killed before their end leave ----

TEST_F(KeychainTest, LeftoversOfDeadCreatorsAreRemovedAndLiveOnesKept) {
  fs::create_directories(file_.parent_path());
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string base = file_.filename().string() + ".new-";
  const fs::path ofDead = file_.parent_path() / (base + std::to_string(dead) + "-Ab12Cd");
  const fs::path journalOfDead = fs::path(ofDead.string() + "-journal");
  const fs::path ofLive = file_.parent_path() / (base + std::to_string(::getpid()) + "-Ef34Gh");
  const fs::path unrelated = file_.parent_path() / "keychain.db.new-notes";
  for (const fs::path& path : {ofDead, journalOfDead, ofLive, unrelated})
    std::ofstream(path).close();

  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  EXPECT_FALSE(fs::exists(ofDead));
  EXPECT_FALSE(fs::exists(journalOfDead));
  EXPECT_TRUE(fs::exists(ofLive));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(KeychainTest, CreationKilledMidwayLeavesNothingAfterTheNextAdd) {
  // A creator killed at once after it began: whatever it had made is its leftover.
  for (int round = 0; round < 5; ++round) {
    const pid_t creator = ::fork();
    if (creator == 0) ::_exit(add(Keychain{file_}, std::nullopt, "k", "killed") == 0 ? 0 : 1);
    ::usleep(static_cast<useconds_t>(round * 300));
    ::kill(creator, SIGKILL);
    ::waitpid(creator, nullptr, 0);
  }
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  for (const auto& entry : fs::directory_iterator(file_.parent_path()))
    EXPECT_EQ(entry.path().filename(), file_.filename());
}

// ---- Why a keychain cannot be used ----

struct ProblemCase {
  std::string_view name;
  std::function<void(const fs::path& file)> spoil;
  KeychainProblem expected;
};

const ProblemCase kProblemCases[] = {
    {"ReadableByOthers", [](const fs::path& file) { ::chmod(file.c_str(), 0644); },
     KeychainProblem::exposed},
    {"NotADatabase",
     [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "not a keychain\n"; },
     KeychainProblem::notAKeychain},
    {"DirectoryInItsPlace",
     [](const fs::path& file) {
       fs::remove(file);
       fs::create_directory(file);
     },
     KeychainProblem::notAFile},
    {"LockedByAnotherProcess", [](const fs::path&) {}, KeychainProblem::locked},
};

class KeychainProblems : public KeychainTest, public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(KeychainProblems, AreToldToTheObserverWhileStatusesStay) {
  ASSERT_EQ(add(keychain_, std::nullopt, "a", "alpha"), KeychainStatus::success);
  GetParam().spoil(file_);
  RawDatabase locker;
  if (GetParam().expected == KeychainProblem::locked) {
    locker = rawConnection(file_);
    ASSERT_EQ(exec(locker, "BEGIN EXCLUSIVE"), SQLITE_OK);
  }
  const FailureWitness witness;
  const Keychain keychain{file_, 100ms, witness.observer()};
  EXPECT_EQ(keychain.copyMatching(everything(std::nullopt)).status, KeychainStatus::notAvailable);
  EXPECT_EQ(witness.problem(), GetParam().expected);
  ASSERT_TRUE(witness.last->has_value());
  EXPECT_EQ((*witness.last)->file, file_);
  witness.last->reset();
  EXPECT_EQ(keychain.deleteMatching(query(std::nullopt, "a")), KeychainStatus::notAvailable);
  EXPECT_EQ(witness.problem(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Spoilt, KeychainProblems, ::testing::ValuesIn(kProblemCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Where the file is ----

// Sets or clears environment variables for one test and puts them back after it.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"NORVO_KEYCHAIN", "XDG_DATA_HOME", "HOME"};

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct PathCase {
  std::string_view name;
  std::optional<std::string> norvoKeychain;
  std::optional<std::string> xdgDataHome;
  std::optional<std::string> home;
  std::string expected;
};

const PathCase kPathCases[] = {
    {"ExplicitFileWins", "/k/chain.db", "/xdg", "/home/u", "/k/chain.db"},
    {"EmptyExplicitFileIsIgnored", "", "/xdg", "/home/u", "/xdg/norvo/keychain.db"},
    {"XdgDataHome", std::nullopt, "/xdg", "/home/u", "/xdg/norvo/keychain.db"},
    {"EmptyXdgDataHomeIsIgnored", std::nullopt, "", "/home/u",
     "/home/u/.local/share/norvo/keychain.db"},
    {"RelativeXdgDataHomeIsIgnored", std::nullopt, "data", "/home/u",
     "/home/u/.local/share/norvo/keychain.db"},
    {"Home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/norvo/keychain.db"},
};

class KeychainDefaultPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(KeychainDefaultPath, FollowsTheEnvironment) {
  const EnvironmentGuard guard;
  const PathCase& c = GetParam();
  EnvironmentGuard::set("NORVO_KEYCHAIN", c.norvoKeychain);
  EnvironmentGuard::set("XDG_DATA_HOME", c.xdgDataHome);
  EnvironmentGuard::set("HOME", c.home);
  EXPECT_EQ(defaultKeychainPath(), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Environments, KeychainDefaultPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(KeychainDefaultPathWithoutHome, FallsBackToThePasswordDatabase) {
  const EnvironmentGuard guard;
  for (const char* name : EnvironmentGuard::kNames) ::unsetenv(name);
  const passwd* me = ::getpwuid(::geteuid());
  if (me == nullptr) GTEST_SKIP() << "this user has no password entry";
  EXPECT_EQ(defaultKeychainPath(),
            fs::path(me->pw_dir) / ".local" / "share" / "norvo" / "keychain.db");
}

}  // namespace
}  // namespace norvo::platform
