/*
 * Checks the keychain-backed key store against a real keychain file in a temporary directory. The
 * fixture opens that file twice: once through the store, and once through a plain keychain handle
 * that plants items and lists what is there. Tests write on one side and look from the other, so
 * they can tell what was stored from what the store chooses to show. Plain tests cover access
 * groups, matching and replacement; parameterized fixtures derived from the same base cover
 * unreadable items, devices that cannot be written as JSON and spoiled files.
 */
#include "norvo/push/keychain_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>

#include "keychain_fixture.hpp"

namespace norvo {
namespace {

namespace fs = std::filesystem;
using platform::KeychainItem;
using platform::KeychainStatus;
using testing::deviceWith;

constexpr std::string_view kOrigin = "https://chat.example.com";
constexpr std::string_view kOtherOrigin = "https://other.example.com";

// Reaches the items beneath the store the way another program of the user would.
class KeychainPushKeyStoreTest : public ::testing::Test {
 protected:
  // Leaves the account unset, so as it stands the query spans all accounts of the service. A
  // missing group means "any group" when reading and "create without a group" when adding.
  platform::KeychainQuery itemsQuery(
      std::optional<std::string> group = std::nullopt,
      std::string_view service = KeychainPushKeyStore::service) const {
    platform::KeychainQuery query;
    query.service = std::string(service);
    query.accessGroup = std::move(group);
    query.useDataProtectionKeychain = true;
    return query;
  }

  // Every item of the store's service (any group), oldest first.
  std::vector<KeychainItem> items() const {
    // A failed lookup and an empty keychain both end in an empty vector here. Tests therefore
    // check for an exact count above zero, which also proves that the read worked.
    platform::KeychainQuery query = itemsQuery();
    query.returnAttributes = true;
    query.returnData = true;
    // The limit and the std::get below belong together: asking for all matches is what makes the
    // result hold a vector, and std::get throws if the variant holds something else.
    query.matchLimit = platform::KeychainMatchLimit::all;
    auto found = keychain_.copyMatching(query);
    if (found.status != KeychainStatus::success) return {};
    return std::get<std::vector<KeychainItem>>(std::move(found.result));
  }

  // An item written directly, as another program might have left it.
  std::int32_t plant(
      std::string_view account, std::string_view data,
      std::optional<std::string> group = std::nullopt,
      std::string_view accessibility = platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly,
      std::string_view service = KeychainPushKeyStore::service) const {
    platform::KeychainQuery query = itemsQuery(std::move(group), service);
    query.account = std::string(account);
    // Hands back the raw status so that callers can assert on it and stop before testing against
    // an item that was never planted.
    return keychain_.add(query, platform::bytesOf(data), accessibility);
  }

  // The order of these members matters. Members are built from top to bottom, so the path needs
  // the directory, and the keychain and the store need the path; destruction runs the other way,
  // with the directory going last.
  testing::TemporaryDirectory directory_;
  fs::path file_ = directory_.path() / "keychain.db";
  platform::Keychain keychain_{file_};
  KeychainPushKeyStore store_{std::nullopt, file_};
};

// ---- Access group ----

struct GroupCase {
  std::string_view name;
  std::optional<std::string> given;
  // What accessGroup() must answer after construction.
  std::optional<std::string> kept;
};

// Only a text of length zero turns into no group. Nothing is trimmed, so a single space remains a
// group of its own.
const GroupCase kGroupCases[] = {
    {"None", std::nullopt, std::nullopt},
    {"EmptyIsNone", "", std::nullopt},
    {"TextIsKept", "TEAM.com.norvolabs.norvo.shared", "TEAM.com.norvolabs.norvo.shared"},
    {"SpaceIsKept", " ", " "},
};

// Stays apart from the keychain fixture because these cases only construct a store and ask for its
// group, without reading or saving an item.
class KeychainPushKeyStoreGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(KeychainPushKeyStoreGroup, IsNeverAnEmptyText) {
  const KeychainPushKeyStore store(GetParam().given, "unused.db");
  EXPECT_EQ(store.accessGroup(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Groups, KeychainPushKeyStoreGroup, ::testing::ValuesIn(kGroupCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainPushKeyStoreTest, StoreWithEmptyGroupReachesEveryGroupAndCreatesWithoutOne) {
  const KeychainPushKeyStore empty(std::string(), file_);
  const PushDevice inGroup = deviceWith("d1", "k", std::string(kOtherOrigin));
  // Planted in a group the store was not given: it shows up below only if the empty text puts no
  // filter on the group. Passed on as it is, the empty text could match only items whose group is
  // empty.
  ASSERT_EQ(plant(kOtherOrigin, inGroup.toJson().reveal(), "G"), KeychainStatus::success);
  EXPECT_EQ(empty.devices("k"), std::vector<PushDevice>{inGroup});

  KeychainPushKeyStore writer(std::string(), file_);
  ASSERT_TRUE(writer.save(deviceWith("d2", "k", std::string(kOrigin))).has_value());
  const auto all = items();
  // The planted item is older and comes first, so the saved one is at index 1. The size is
  // asserted before that index is used.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].account, kOrigin);
  EXPECT_EQ(all[1].accessGroup, std::nullopt);
}

TEST_F(KeychainPushKeyStoreTest, StoresOfTwoGroupsKeepTheirOwnItems) {
  KeychainPushKeyStore groupA("A", file_);
  KeychainPushKeyStore groupB("B", file_);
  // Both devices have the same origin, so only the group keeps the two items apart. If a save
  // ignored the group, the second would overwrite the first.
  const PushDevice inA = deviceWith("a", "k", std::string(kOrigin), 1);
  const PushDevice inB = deviceWith("b", "k", std::string(kOrigin), 2);
  ASSERT_TRUE(groupA.save(inA).has_value());
  ASSERT_TRUE(groupB.save(inB).has_value());
  EXPECT_EQ(groupA.device(kOrigin), inA);
  EXPECT_EQ(groupB.device(kOrigin), inB);
  EXPECT_EQ(groupA.devices("k"), std::vector<PushDevice>{inA});
  // Without a group the store sees both, in the keychain's order.
  EXPECT_EQ(store_.devices("k"), (std::vector<PushDevice>{inA, inB}));
  // The origin exists in both groups, so this also proves that removal is limited to the store's
  // own group.
  groupA.remove(kOrigin);
  EXPECT_EQ(groupA.device(kOrigin), std::nullopt);
  EXPECT_EQ(groupB.device(kOrigin), inB);
}

TEST_F(KeychainPushKeyStoreTest, DefaultKeychainIsTheOneTheEnvironmentNames) {
  const char* previous = std::getenv("NORVO_KEYCHAIN");
  // Copied before setenv runs, because changing the environment can invalidate the pointer that
  // getenv returned.
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("NORVO_KEYCHAIN", file_.c_str(), 1);
  // The variable is put back before the first save, so the test passes only if the path is settled
  // in the constructor rather than on first use.
  KeychainPushKeyStore byDefault(std::nullopt);
  if (saved) {
    ::setenv("NORVO_KEYCHAIN", saved->c_str(), 1);
  } else {
    ::unsetenv("NORVO_KEYCHAIN");
  }
  const PushDevice device = deviceWith("d", "k", std::string(kOrigin));
  ASSERT_TRUE(byDefault.save(device).has_value());
  // Read through the store that was given the path explicitly, which proves that both use the same
  // file.
  EXPECT_EQ(store_.device(kOrigin), device);
}

// ---- Reading ----

TEST_F(KeychainPushKeyStoreTest, KeychainWithoutItemsOfTheServiceAnswersNothing) {
  EXPECT_TRUE(store_.devices("k").empty());  // no file at all
  EXPECT_EQ(store_.device(kOrigin), std::nullopt);
  const PushDevice elsewhere = deviceWith("d", "k", std::string(kOrigin));
  // Account and data are just what the store would accept; the service name is the only
  // difference, so it alone must hide the item.
  ASSERT_EQ(plant(kOrigin, elsewhere.toJson().reveal(), std::nullopt,
                  platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly, "another.service"),
            KeychainStatus::success);
  EXPECT_TRUE(store_.devices("k").empty());
  EXPECT_EQ(store_.device(kOrigin), std::nullopt);
}

TEST_F(KeychainPushKeyStoreTest, DevicesAnswersEveryExactKeyIdMatchOldestFirst) {
  const PushDevice first = deviceWith("1", "k", "https://one.example", 1);
  // The key id differs from the others only in letter case, and the item lies between the two
  // matches. A lookup that ignores case would return three devices for "k".
  const PushDevice other = deviceWith("2", "K", "https://two.example", 2);
  const PushDevice second = deviceWith("3", "k", "https://three.example", 3);
  for (const auto& device : {first, other, second}) ASSERT_TRUE(store_.save(device).has_value());
  EXPECT_EQ(store_.devices("k"), (std::vector<PushDevice>{first, second}));
  EXPECT_EQ(store_.devices("K"), std::vector<PushDevice>{other});
  EXPECT_TRUE(store_.devices("k ").empty());
}

TEST_F(KeychainPushKeyStoreTest, DeviceAnswersTheItemsDataWhateverOriginItHolds) {
  const PushDevice stored = deviceWith("d", "k", "https://elsewhere.example");
  // The account and the origin inside the data disagree on purpose. Lookup goes by the account, so
  // the inner origin finds nothing.
  ASSERT_EQ(plant(kOrigin, stored.toJson().reveal()), KeychainStatus::success);
  EXPECT_EQ(store_.device(kOrigin), stored);
  EXPECT_EQ(store_.device("https://elsewhere.example"), std::nullopt);
}

TEST_F(KeychainPushKeyStoreTest, OriginsAreMatchedExactly) {
  ASSERT_TRUE(store_.save(deviceWith("d", "k", std::string(kOrigin))).has_value());
  // Variants that a URL comparison might treat as equal: a trailing slash, an upper-case scheme
  // and the default port. The last ends in a percent sign, which in an SQL LIKE pattern would
  // match the stored origin.
  for (std::string_view near : {"https://chat.example.com/", "HTTPS://chat.example.com",
                                "https://chat.example.com:443", "https://chat.example.co%"}) {
    EXPECT_EQ(store_.device(near), std::nullopt) << near;
  }
}

// ---- Unreadable items ----

struct UnreadableCase {
  std::string_view name;
  std::string data;
};

// Starts from a complete, valid device and drops one member, so its absence is the only possible
// reason for the reading to fail.
std::string withoutMember(std::string_view member) {
  std::string json(deviceWith("bad", "k", std::string(kOrigin)).toJson().reveal());
  auto object = boost::json::parse(json).as_object();
  object.erase(member);
  return boost::json::serialize(object);
}

// The cases go from no data at all, through valid JSON of the wrong shape, to a valid device
// followed by one extra character. The last shows that the whole text must parse, not just its
// beginning.
const UnreadableCase kUnreadableCases[] = {
    {"Empty", ""},
    {"NotJson", "definitely not json"},
    {"JsonArray", "[1, 2, 3]"},
    {"EmptyObject", "{}"},
    {"WithoutKey", withoutMember("key")},
    {"WithoutKeyID", withoutMember("keyID")},
    {"KeyNotBase64",
     R"({"id":"bad","keyID":"k","key":"***","origin":"https://chat.example.com","token":"t"})"},
    {"NotUtf8",
     "{\"id\":\"\xff\",\"keyID\":\"k\",\"key\":\"AAAA\",\"origin\":\"o\",\"token\":\"t\"}"},
    {"TrailingGarbage",
     std::string(deviceWith("bad", "k", std::string(kOrigin)).toJson().reveal()) + "x"},
};

// Deriving from the keychain fixture as well as the parameter interface gives each case its own
// file, store and planting helper.
class KeychainPushKeyStoreUnreadable : public KeychainPushKeyStoreTest,
                                       public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(KeychainPushKeyStoreUnreadable, IsLeftOutUntilSavedAgain) {
  const PushDevice good = deviceWith("good", "k", std::string(kOtherOrigin));
  // Planted before the good item, so a lookup that gave up at the first unreadable item would miss
  // the good one.
  ASSERT_EQ(plant(kOrigin, GetParam().data), KeychainStatus::success);
  ASSERT_TRUE(store_.save(good).has_value());

  EXPECT_EQ(store_.devices("k"), std::vector<PushDevice>{good});
  EXPECT_EQ(store_.device(kOrigin), std::nullopt);

  const PushDevice repaired = deviceWith("repaired", "k", std::string(kOrigin));
  ASSERT_TRUE(store_.save(repaired).has_value());
  EXPECT_EQ(store_.device(kOrigin), repaired);
  // The repaired device comes first although it was saved last: saving over an existing item
  // updates it in place and keeps its position. Deleting and adding again would put it behind the
  // good one.
  EXPECT_EQ(store_.devices("k"), (std::vector<PushDevice>{repaired, good}));
}

INSTANTIATE_TEST_SUITE_P(Data, KeychainPushKeyStoreUnreadable,
                         ::testing::ValuesIn(kUnreadableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Saving and removing ----

TEST_F(KeychainPushKeyStoreTest, SaveTwiceKeepsOneItemWithTheSecondDevice) {
  const PushDevice first = deviceWith("first", "k", std::string(kOrigin), 1);
  const PushDevice second = deviceWith("second", "k", std::string(kOrigin), 2);
  ASSERT_TRUE(store_.save(first).has_value());
  ASSERT_TRUE(store_.save(second).has_value());
  const auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].account, kOrigin);
  EXPECT_EQ(all[0].accessibility, platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly);
  // Decodes the raw bytes instead of asking the store, so the stored form is checked independently
  // of the store's own reading.
  EXPECT_EQ(PushDevice::fromJson(platform::textOf(*all[0].data)), second);
  EXPECT_EQ(store_.device(kOrigin), second);
}

TEST_F(KeychainPushKeyStoreTest, SaveKeepsTheAccessibilitySetAtCreation) {
  // The value differs from the one the store uses when it creates an item, so an item that was
  // deleted and added again would give itself away. The old data is no valid device either, so
  // saving must not depend on reading it.
  ASSERT_EQ(plant(kOrigin, "old", std::nullopt, "whenUnlocked"), KeychainStatus::success);
  ASSERT_TRUE(store_.save(deviceWith("d", "k", std::string(kOrigin))).has_value());
  const auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].accessibility, "whenUnlocked");
}

TEST_F(KeychainPushKeyStoreTest, SaveWithANewKeyIdReplacesTheOldDevice) {
  ASSERT_TRUE(store_.save(deviceWith("d", "old", std::string(kOrigin))).has_value());
  // Same origin, new key id. Items are kept by origin, so the old key id must stop finding
  // anything rather than leave a second item behind.
  const PushDevice renewed = deviceWith("d", "new", std::string(kOrigin), 7);
  ASSERT_TRUE(store_.save(renewed).has_value());
  EXPECT_TRUE(store_.devices("old").empty());
  EXPECT_EQ(store_.devices("new"), std::vector<PushDevice>{renewed});
}

TEST_F(KeychainPushKeyStoreTest, RemoveDeletesOnlyThatOrigin) {
  store_.remove(kOrigin);  // nothing stored: returns normally
  const PushDevice kept = deviceWith("kept", "k", std::string(kOtherOrigin));
  ASSERT_TRUE(store_.save(deviceWith("gone", "k", std::string(kOrigin))).has_value());
  ASSERT_TRUE(store_.save(kept).has_value());
  store_.remove(kOrigin);
  EXPECT_EQ(store_.device(kOrigin), std::nullopt);
  EXPECT_EQ(store_.devices("k"), std::vector<PushDevice>{kept});
  // Removing an origin that is already gone must not touch the other item, which the raw count
  // confirms.
  store_.remove(kOrigin);
  EXPECT_EQ(items().size(), 1u);
}

// A device with one text that is not valid UTF-8 and so has no JSON form.
struct NoJsonFormCase {
  std::string_view name;
  PushDevice device;
};

// Each case breaks UTF-8 in another field and another way: 0xff never occurs in UTF-8, 0xc3 opens
// a two-byte sequence that never ends, and 0xc0 0x80 is an overlong form of the null character.
const NoJsonFormCase kNoJsonFormCases[] = {
    {"Id", deviceWith("\xff", "k", std::string(kOrigin))},
    {"KeyId", deviceWith("d", "k\xc3", std::string(kOrigin))},
    {"Origin", deviceWith("d", "k", "https://\xed\xa0\x80.example")},  // a surrogate
    {"Token", PushDevice{"d", "k", platform::SecretBytes(32, 1), std::string(kOrigin), "\xc0\x80"}},
};

class KeychainPushKeyStoreNoJsonForm : public KeychainPushKeyStoreTest,
                                       public ::testing::WithParamInterface<NoJsonFormCase> {};

TEST_P(KeychainPushKeyStoreNoJsonForm, SaveFailsWithParamAndLeavesTheKeychainAlone) {
  const PushKeyStoreError param{KeychainStatus::param};
  EXPECT_EQ(store_.save(GetParam().device), std::unexpected(param));
  // The device is turned down before anything is written: not even an empty keychain file is left
  // behind.
  EXPECT_FALSE(fs::exists(file_));

  const PushDevice stored = deviceWith("d", "k", std::string(kOrigin));
  ASSERT_TRUE(store_.save(stored).has_value());
  // Repeated with an item in place. Except in the Origin case, the bad device has the stored
  // item's origin, so a failed save must not have overwritten or removed that item first.
  EXPECT_EQ(store_.save(GetParam().device), std::unexpected(param));
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(store_.device(kOrigin), stored);
}

INSTANTIATE_TEST_SUITE_P(BadText, KeychainPushKeyStoreNoJsonForm,
                         ::testing::ValuesIn(kNoJsonFormCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- An unusable keychain ----

struct UnusableCase {
  std::string_view name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*spoil)(const fs::path& file);
};

// Mode 0644 adds read access for the group and for others while the contents stay intact. The
// corrupt case does the opposite: truncating keeps the file's mode and replaces the contents with
// 4096 equal bytes.
const UnusableCase kUnusableCases[] = {
    {"WorldReadable", [](const fs::path& file) { ::chmod(file.c_str(), 0644); }},
    {"Corrupt",
     [](const fs::path& file) {
       std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, '\x13');
     }},
};

class KeychainPushKeyStoreUnusable : public KeychainPushKeyStoreTest,
                                     public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(KeychainPushKeyStoreUnusable, ReadsAnswerNothingAndSaveReportsTheStatus) {
  // Saved by another process, then spoiled while no process has the keychain open.
  const PushDevice stored = deviceWith("d", "k", std::string(kOrigin));
  ASSERT_EQ(testing::inChildProcess([&] { return store_.save(stored) ? 0 : 1; }), 0);
  GetParam().spoil(file_);

  // Reads have no way to report an error, so an unusable keychain looks just like an empty one.
  // Only save gives the reason.
  EXPECT_EQ(store_.device(kOrigin), std::nullopt);
  EXPECT_TRUE(store_.devices("k").empty());
  EXPECT_EQ(store_.save(deviceWith("new", "k", std::string(kOtherOrigin))),
            std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable}));
  store_.remove(kOrigin);  // reports nothing
}

INSTANTIATE_TEST_SUITE_P(Keychains, KeychainPushKeyStoreUnusable,
                         ::testing::ValuesIn(kUnusableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(KeychainPushKeyStoreTest, WorldReadableKeychainIsUsedAgainOncePrivate) {
  const PushDevice stored = deviceWith("d", "k", std::string(kOrigin));
  ASSERT_TRUE(store_.save(stored).has_value());
  // Unlike in the cases above, this process has already used the file when its mode changes, so
  // the mode has to be checked again on later calls.
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  // Must have no effect while the file is readable by others; the device found at the end proves
  // that the item was not deleted.
  store_.remove(kOrigin);
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(store_.device(kOrigin), stored);
}

}  // namespace
}  // namespace norvo
