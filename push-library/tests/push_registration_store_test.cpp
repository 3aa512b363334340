/*
 * Saves push registrations in a keychain file and reads them back by origin, by token or as a
 * list. Each test works on a new temporary directory, with a store under test and a raw keychain
 * handle open on the same file. Through the raw handle a test can count the stored items, inspect
 * their attributes or plant a damaged one, none of which the store itself would show. The later
 * tests cover access groups, a file that is no keychain, and text that can't be stored.
 */
#include "norvo/push/push_registration_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "keychain_fixture.hpp"
#include "norvo/push/keychain_key_store.hpp"

namespace norvo {
namespace {

namespace fs = std::filesystem;
using platform::KeychainItem;
using platform::KeychainStatus;

constexpr std::string_view kOrigin = "https://chat.example.com";
constexpr std::string_view kOtherOrigin = "https://other.example.com";

PushRegistration registrationFor(std::string_view origin, std::string_view deviceID) {
  // Each call makes a new key, auth and token, so two registrations for the same origin and device
  // still differ.
  const PushDevice device{std::string(deviceID), "k1", platform::SecretBytes(32, 1),
                          std::string(origin), ""};
  auto registration = PushRegistration::create(device);
  // Throws because the ASSERT macros work only in functions returning void; the test framework
  // reports the exception as a failure of the running test.
  if (!registration) throw std::runtime_error("no registration");
  return std::move(*registration);
}

// What a reader needs to tell registrations apart: the key is compared by its public point.
void expectSame(const std::optional<PushRegistration>& read, const PushRegistration& saved) {
  // Returns from this helper alone, not from the calling test, but it keeps the lines below from
  // reading a missing value.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->origin, saved.origin);
  EXPECT_EQ(read->deviceID, saved.deviceID);
  EXPECT_EQ(read->token, saved.token);
  EXPECT_EQ(read->endpoint, saved.endpoint);
  EXPECT_EQ(read->key.publicPoint(), saved.key.publicPoint());
  EXPECT_EQ(read->auth, saved.auth);
}

class PushRegistrationStoreTest : public ::testing::Test {
 protected:
  // Every item of `service` (any group), oldest first, as another program would read them.
  std::vector<KeychainItem> items(std::string_view service = PushRegistrationStore::service) const {
    // No access group is set, which is what lets the query see the items of every group.
    platform::KeychainQuery query;
    query.service = std::string(service);
    query.useDataProtectionKeychain = true;
    query.returnAttributes = true;
    query.returnData = true;
    query.matchLimit = platform::KeychainMatchLimit::all;
    auto found = keychain_.copyMatching(query);
    // Any status but success gives an empty list, so the callers' checks on size need no status of
    // their own.
    if (found.status != KeychainStatus::success) return {};
    return std::get<std::vector<KeychainItem>>(std::move(found.result));
  }

  // The order of these members matters. The file path is built from the directory, and the
  // keychain and store from the path; on destruction the order reverses, so both are gone before
  // the directory is.
  testing::TemporaryDirectory directory_;
  fs::path file_ = directory_.path() / "keychain.db";
  platform::Keychain keychain_{file_};
  PushRegistrationStore store_{std::nullopt, file_};
};

TEST_F(PushRegistrationStoreTest, SavedRegistrationIsAnItemOfItsOwnBesideTheDevices) {
  KeychainPushKeyStore devices(std::nullopt, file_);
  // Same origin as the registration saved below, and in the same file, so the service is what
  // keeps the two items apart.
  const PushDevice device{"mac-1", "k1", platform::SecretBytes(32, 1), std::string(kOrigin), ""};
  ASSERT_TRUE(devices.save(device).has_value());

  PushRegistration registration = registrationFor(kOrigin, "mac-1");
  ASSERT_TRUE(store_.save(registration).has_value());
  expectSame(store_.registration(kOrigin), registration);

  const auto saved = items();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].account, kOrigin);
  EXPECT_EQ(saved[0].accessibility, platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly);
  // The device's item is untouched and still reads as the device.
  EXPECT_EQ(devices.device(kOrigin), device);
  EXPECT_EQ(items(KeychainPushKeyStore::service).size(), 1u);
}

TEST_F(PushRegistrationStoreTest, SaveReplacesTheOriginsRegistrationAndRemoveForgetsIt) {
  PushRegistration registration = registrationFor(kOrigin, "mac-1");
  ASSERT_TRUE(store_.save(registration).has_value());
  // The origin stays the same while the content changes, so the second save must overwrite the
  // first item. A store that added instead would leave two items.
  registration.endpoint = "https://push.example.net/message/abc";
  ASSERT_TRUE(store_.save(registration).has_value());
  EXPECT_EQ(items().size(), 1u);
  expectSame(store_.registration(kOrigin), registration);

  // Another store on the same file (another process, in effect) sees the change at once.
  const PushRegistrationStore other(std::nullopt, file_);
  expectSame(other.registration(kOrigin), registration);

  store_.remove(kOrigin);
  EXPECT_EQ(store_.registration(kOrigin), std::nullopt);
  EXPECT_TRUE(items().empty());
}

TEST_F(PushRegistrationStoreTest, TokenFindsItsRegistrationExactly) {
  const PushRegistration first = registrationFor(kOrigin, "mac-1");
  const PushRegistration second = registrationFor(kOtherOrigin, "mac-2");
  ASSERT_TRUE(store_.save(first).has_value());
  ASSERT_TRUE(store_.save(second).has_value());

  expectSame(store_.registrationForToken(first.token), first);
  expectSame(store_.registrationForToken(second.token), second);
  // Near misses of a real token: empty, one character short and one too long. They rule out
  // matching by prefix in either direction.
  for (const std::string& token : {std::string(), first.token.substr(0, first.token.size() - 1),
                                   first.token + "x", std::string("unknown")})
    EXPECT_EQ(store_.registrationForToken(token), std::nullopt) << token;
}

TEST_F(PushRegistrationStoreTest, RegistrationsAreOldestFirstAndSkipUnreadableItems) {
  const PushRegistration first = registrationFor(kOrigin, "mac-1");
  ASSERT_TRUE(store_.save(first).has_value());
  platform::KeychainQuery query;
  query.service = std::string(PushRegistrationStore::service);
  query.useDataProtectionKeychain = true;
  query.account = "https://damaged.example.com";
  // Planted under the store's own service, but with a number where the origin's text belongs. It
  // goes in between the two good registrations, so the reading must carry on past it to reach the
  // second.
  ASSERT_EQ(keychain_.add(query, platform::bytesOf("{\"origin\":1}"),
                          platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly),
            KeychainStatus::success);
  const PushRegistration second = registrationFor(kOtherOrigin, "mac-2");
  ASSERT_TRUE(store_.save(second).has_value());

  const auto all = store_.registrations();
  ASSERT_EQ(all.size(), 2u);
  expectSame(all[0], first);
  expectSame(all[1], second);
  EXPECT_EQ(store_.registration("https://damaged.example.com"), std::nullopt);
}

TEST_F(PushRegistrationStoreTest, StoresOfTwoGroupsKeepTheirOwnItems) {
  PushRegistrationStore groupA("A", file_);
  PushRegistrationStore groupB("B", file_);
  // Both registrations use the same origin, so if the group weren't part of an item's identity,
  // the second save would replace the first.
  const PushRegistration inA = registrationFor(kOrigin, "a");
  const PushRegistration inB = registrationFor(kOrigin, "b");
  ASSERT_TRUE(groupA.save(inA).has_value());
  ASSERT_TRUE(groupB.save(inB).has_value());
  expectSame(groupA.registration(kOrigin), inA);
  expectSame(groupB.registration(kOrigin), inB);
  EXPECT_EQ(groupA.registrationForToken(inB.token), std::nullopt);
  EXPECT_EQ(store_.registrations().size(), 2u);  // no group: items of every group
  // An empty group name counts as no group at all.
  EXPECT_EQ(PushRegistrationStore(std::string(), file_).accessGroup(), std::nullopt);
}

TEST_F(PushRegistrationStoreTest, UnusableKeychainReadsAsNothingAndRefusesSaves) {
  { std::ofstream(file_) << "these are not the keys\n"; }
  // The braces above end the stream's life, so its text is written out before the store opens the
  // file. The list is declared ahead of the store because the failure handler refers to it.
  std::vector<platform::KeychainFailure> failures;
  PushRegistrationStore store(std::nullopt, file_, [&](const platform::KeychainFailure& failure) {
    failures.push_back(failure);
  });
  EXPECT_EQ(store.registration(kOrigin), std::nullopt);
  EXPECT_TRUE(store.registrations().empty());
  EXPECT_EQ(store.registrationForToken("token"), std::nullopt);
  // Reads answer with nothing and leave the cause to the handler, but a save must hand its failure
  // back to the caller.
  const auto saved = store.save(registrationFor(kOrigin, "mac-1"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().status, KeychainStatus::success);
  EXPECT_FALSE(failures.empty());
}

TEST_F(PushRegistrationStoreTest, TextThatIsNotUtf8IsNotSaved) {
  PushRegistration registration = registrationFor(kOrigin, "mac-1");
  // The byte 0xff can't occur in UTF-8, so the record has no valid text form. The save is refused
  // before any item is written.
  registration.endpoint = "https://push.example.net/\xff";
  const auto saved = store_.save(registration);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().status, KeychainStatus::param);
  EXPECT_TRUE(items().empty());
}

}  // namespace
}  // namespace norvo
