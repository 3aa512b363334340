#include "norvo/platform/keychain.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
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
