// The keyring store against a real keyring daemon on a private session bus
// (keyring_session.py starts both; CTest runs each suite under it).

#include "norvo/push/secret_service_key_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "key_store_contract.hpp"
#include "keychain_fixture.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/support/child_process.hpp"
#include "secret_service_versions.hpp"

namespace norvo {
namespace {

using platform::KeychainStatus;
using testing::deviceWith;
using Problems = std::vector<SecretServiceProblem>;

// Shared by most tests here, which stay apart through their groups. The expected label and the
// JSON texts in kMalformedCases spell the same origin out by hand, so a change here has to be made
// there too.
constexpr std::string_view kOrigin = "https://chat.example.com";

// A group of the test's own, so that tests sharing one keyring never see each other's items.
std::string groupOfThisTest() {
  // GoogleTest answers null when no test is running, so this must be called from within a test,
  // not from a static initializer.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // For a parameterized test both parts carry the instantiation, as in
  // "Contract/SecretServicePushKeyStoreContract.Holds/" and the case's name, so each case gets a
  // group of its own as well. Calls within one test answer the same group, which lets a second
  // store there find the first one's items.
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs a program to its end, its output in a file; the output and its exit code.
std::pair<std::string, std::optional<int>> run(std::vector<std::string> arguments) {
  testing::TemporaryDirectory directory;
  const auto file = directory.path() / "output";
  // Readable by the owner alone, since the listing of a keyring's items includes their secrets.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {"", std::nullopt};
  auto child =
      support::ChildProcess::start({.arguments = std::move(arguments), .standardOutput = fd});
  ::close(fd);
  // No exit code means the program never ran. Callers compare the code with 0, and an empty
  // optional equals no number, so this fails their check too.
  if (!child) return {"", std::nullopt};
  // The file is read only after the program has ended, so the text is complete. With a file rather
  // than a pipe, a long output cannot fill a buffer and leave both sides waiting.
  const support::ChildStatus status = child->wait();
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return {text.str(), status.exitCode};
}

// The items of `group` as another program sees them, one JSON object each.
std::vector<boost::json::object> itemsAsSeenOutside(const std::string& group,
                                                    std::optional<std::string> account = {}) {
  // Without an account the helper gets the group alone, and the tests then expect the items of all
  // its accounts.
  std::vector<std::string> arguments{"/usr/bin/python3", NORVO_KEYRING_ITEMS, "list", group};
  if (account) arguments.push_back(*account);
  const auto [output, code] = run(std::move(arguments));
  // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value. After a failure the lines that did arrive are still parsed.
  EXPECT_EQ(code, 0);
  std::vector<boost::json::object> items;
  std::istringstream lines(output);
  // A newline at the very end gives no extra empty line. A blank line in between would reach the
  // parser, which throws on it and so fails the test.
  for (std::string line; std::getline(lines, line);)
    items.push_back(boost::json::parse(line).as_object());
  return items;
}

// ASSERT leaves only this function, not the test that called it: after a failed plant the caller
// runs on, with the failure already recorded.
void plant(const std::string& group, const std::string& account, const std::string& text) {
  ASSERT_EQ(run({"/usr/bin/python3", NORVO_KEYRING_ITEMS, "plant", group, account, text}).second,
            0);
}

// dbus-monitor on the session bus, watching the calls `rule` matches, its output in a file.
class BusWatch {
 public:
  // Returns once the monitor is watching or the wait has run out, so a call made after
  // construction is not missed. A monitor that cannot start raises no failure here; it shows
  // later, when the test's own waitFor finds nothing.
  explicit BusWatch(std::vector<std::string> rules) {
    std::vector<std::string> arguments{"/usr/bin/dbus-monitor", "--session"};
    arguments.insert(arguments.end(), rules.begin(), rules.end());
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto child =
        support::ChildProcess::start({.arguments = std::move(arguments), .standardOutput = fd});
    ::close(fd);
    if (child) monitor_.emplace(std::move(*child));
    // It says so once it is a monitor (the bus's NameAcquired/NameLost): only then watching.
    waitFor("member=NameLost");
  }
  // dbus-monitor does not end by itself, so it is told to stop here, while the directory holding
  // its output still exists.
  ~BusWatch() {
    if (monitor_) monitor_->kill(SIGTERM);
  }

  /// Whether `text` shows in the output within a bounded wait.
  bool waitFor(std::string_view text) const {
    // 200 looks, 50 ms apart, make about 10 seconds before giving up. Each look reads the whole
    // file again, so a text that was half written at one look is found at the next.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (output().find(text) != std::string::npos) return true;
      ::usleep(50'000);
    }
    return false;
  }
  /// What it printed so far.
  std::string output() const {
    std::ostringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }

 private:
  // The order of these three matters: file_ is built from directory_, and destruction runs in
  // reverse, so the child's handle goes before the directory it writes into.
  testing::TemporaryDirectory directory_;
  std::filesystem::path file_ = directory_.path() / "monitor";
  std::optional<support::ChildProcess> monitor_;
};

// ---- The contract every store keeps ----

class SecretServicePushKeyStoreContract : public testing::KeyStoreContractTest {
 protected:
  std::unique_ptr<PushKeyStoring> makeStore() override {
    return std::make_unique<SecretServicePushKeyStore>(groupOfThisTest());
  }
};

TEST_P(SecretServicePushKeyStoreContract, Holds) { checkContract(); }

INSTANTIATE_TEST_SUITE_P(Contract, SecretServicePushKeyStoreContract,
                         ::testing::ValuesIn(testing::kKeyStoreContract),
                         testing::contractCaseName);

// ---- The item in the keyring ----

TEST(SecretServicePushKeyStore, ItemHoldsExactlyTheFourAttributesTheLabelAndTheJson) {
  // The store is made before the watch, yet its OpenSession call is still seen, because the
  // connection is opened by the first call, here save.
  const std::string group = groupOfThisTest();
  SecretServicePushKeyStore store(group);
  const PushDevice device = deviceWith("d1", "k1", std::string(kOrigin));
  // The daemon keeps no content type (it answers "text/plain" for every item), so the one
  // the store sends is read from its call on the bus, as is the session it opens first.
  BusWatch watch({"interface='org.freedesktop.Secret.Service',member='OpenSession'",
                  "interface='org.freedesktop.Secret.Collection',member='CreateItem'"});
  ASSERT_TRUE(store.save(device).has_value());
  // This wait has to come before the two checks below. OpenSession precedes CreateItem, and the
  // content type is the end of the latter, so once it shows, both calls are in the file and a
  // single look is enough. Without it, the check that the token is absent would also pass on an
  // empty output.
  EXPECT_TRUE(watch.waitFor("string \"application/json\""));  // the call's last field
  EXPECT_NE(watch.output().find("dh-ietf1024-sha256-aes128-cbc-pkcs7"), std::string::npos);
  EXPECT_EQ(watch.output().find(device.token), std::string::npos);  // the secret is sealed

  const auto items = itemsAsSeenOutside(group);
  ASSERT_EQ(items.size(), 1u);
  // Objects compare by keys and values regardless of order, and their sizes must match, so an
  // attribute too many fails just as a missing one does.
  const boost::json::object expected{{"xdg:schema", "com.norvolabs.norvo.PushDevice"},
                                     {"service", "com.norvolabs.norvo.push"},
                                     {"access-group", group},
                                     {"account", kOrigin}};
  EXPECT_EQ(items[0].at("attributes").as_object(), expected);
  EXPECT_EQ(items[0].at("label"), "Norvo device key for https://chat.example.com");
  // Compared as a parsed record, not as text, so the order of the JSON's fields does not matter.
  EXPECT_EQ(PushDevice::fromJson(items[0].at("secret").as_string()), device);
}

TEST(SecretServicePushKeyStore, NoGroupIsTheEmptyGroupAndOtherGroupsStayApart) {
  SecretServicePushKeyStore none(std::nullopt);
  SecretServicePushKeyStore empty(std::string{});
  SecretServicePushKeyStore other(groupOfThisTest());
  // The empty group is shared by whatever saves without a group, so this test relies on an origin
  // of its own for separation, and filters the listing by it.
  const PushDevice device = deviceWith("d1", "k1", "https://nogroup.example.com");
  ASSERT_TRUE(none.save(device).has_value());
  EXPECT_EQ(empty.device(device.origin), device);
  EXPECT_EQ(other.device(device.origin), std::nullopt);
  EXPECT_EQ(itemsAsSeenOutside("", device.origin).size(), 1u);
  // A group of the test's own would keep this item out of sight of other tests; in the empty group
  // it has to be removed.
  none.remove(device.origin);
}

TEST(SecretServicePushKeyStore, SavingAgainLeavesOneItemForTheAccount) {
  const std::string group = groupOfThisTest();
  SecretServicePushKeyStore store(group);
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(store.save(testing::versionOf(std::string(kOrigin), n)).has_value());
  const auto items = itemsAsSeenOutside(group, std::string(kOrigin));
  ASSERT_EQ(items.size(), 1u);
  // The count alone would also hold if the later saves had been dropped; the content shows that
  // the third replaced the first two.
  EXPECT_EQ(PushDevice::fromJson(items[0].at("secret").as_string()),
            testing::versionOf(std::string(kOrigin), 3));
}

TEST(SecretServicePushKeyStore, TwoItemsOfAnAccountReadAsOneAndTheNextSaveLeavesOne) {
  const std::string group = groupOfThisTest();
  SecretServicePushKeyStore store(group);
  const std::string origin(kOrigin);
  ASSERT_TRUE(store.save(testing::versionOf(origin, 1)).has_value());
  const auto second = testing::versionOf(origin, 2).toJson();
  ASSERT_EQ(run({"/usr/bin/python3", NORVO_KEYRING_ITEMS, "plant-second", group, origin,
                 std::string(second.reveal())})
                .second,
            0);
  // Makes sure the keyring really holds two items. If planting had replaced the first, everything
  // below would pass without testing the choice between them.
  ASSERT_EQ(itemsAsSeenOutside(group, origin).size(), 2u);

  // Every reader picks the same one of the two.
  const auto picked = store.device(kOrigin);
  ASSERT_TRUE(picked.has_value());
  // Which version wins is left open. Modification times count whole seconds, so two items written
  // in quick succession can tie, and then the object path decides, which the test does not
  // control.
  EXPECT_TRUE(testing::isSomeVersionOf(*picked, origin));
  EXPECT_EQ(SecretServicePushKeyStore(group).device(kOrigin), picked);
  // The list applies the same choice: one entry for the account, and the same one that device()
  // answers.
  EXPECT_EQ(store.devices(testing::versionKeyID), std::vector<PushDevice>{*picked});

  // Version 3 differs from both items present, so the check below can tell the new record from a
  // survivor.
  ASSERT_TRUE(store.save(testing::versionOf(origin, 3)).has_value());
  const auto items = itemsAsSeenOutside(group, origin);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(PushDevice::fromJson(items[0].at("secret").as_string()), testing::versionOf(origin, 3));
}

TEST(SecretServicePushKeyStore, DevicesAreOrderedByOriginWhateverTheOrderOfSaving) {
  SecretServicePushKeyStore store(groupOfThisTest());
  // The two origins that differ only in case are separate accounts. The expected order is by
  // bytes: "B" (0x42) sorts before "a" (0x61), where an order that ignores case would put it
  // beside "b".
  const std::vector<std::string> origins{"https://b.example", "https://a.example",
                                         "https://c.example", "https://B.example"};
  for (const std::string& origin : origins)
    ASSERT_TRUE(store.save(deviceWith("d-" + origin, "k1", origin)).has_value());
  std::vector<std::string> answered;
  for (const PushDevice& device : store.devices("k1")) answered.push_back(device.origin);
  EXPECT_EQ(answered, (std::vector<std::string>{"https://B.example", "https://a.example",
                                                "https://b.example", "https://c.example"}));
}

TEST(SecretServicePushKeyStore, ANewStoreAndAnotherProcessReadWhatWasJustSaved) {
  const std::string group = groupOfThisTest();
  SecretServicePushKeyStore writer(group);
  const PushDevice device = testing::versionOf(std::string(kOrigin), 7);
  ASSERT_TRUE(writer.save(device).has_value());
  EXPECT_EQ(SecretServicePushKeyStore(group).device(kOrigin), device);
  // The peer saves version 8 and reads it back; this process then reads 8 too.
  EXPECT_EQ(run({NORVO_SECRET_SERVICE_PEER, group, std::string(kOrigin), "8", "8"}).second, 0);
  // The writer was connected and had saved version 7 itself, so answering 8 shows that it reads
  // the keyring on each call and not a copy of its own.
  EXPECT_EQ(writer.device(kOrigin), testing::versionOf(std::string(kOrigin), 8));
}

TEST(SecretServicePushKeyStore, LibsecretIsMappedOnlyOnceAStoreIsMade) {
  // Needs a fresh process: libsecret is loaded once per process, and an earlier test in this one
  // may have made a store already.
  const auto [output, code] = run({NORVO_SECRET_SERVICE_MAPPING_PROBE});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "before: no\nmade: yes\nread: yes\n");
}

// ---- Items another program left ----

struct MalformedCase {
  // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  std::string_view name;
  std::string secret;
};

// Each case fails a step later than the one before: parsing, a missing field, a field that does
// not decode, and last a complete record whose origin is not the account it is planted under.
// Those with a record carry "k1", the key ID the test lists by, so their absence from the list is
// not due to another key ID.
const MalformedCase kMalformedCases[] = {
    {"notJson", "not json"},
    {"jsonWithoutKey",
     R"({"id":"d","keyID":"k1","origin":"https://chat.example.com","token":"t"})"},
    {"keyNotBase64",
     R"({"id":"d","keyID":"k1","origin":"https://chat.example.com","token":"t","key":"%%"})"},
    {"recordOfAnotherOrigin",
     R"({"id":"d","keyID":"k1","origin":"https://evil.example","token":"t","key":"QUJD"})"},
};

class SecretServicePushKeyStoreMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(SecretServicePushKeyStoreMalformed, ReadsAsNothingAndIsToldUntilSavedAgain) {
  const std::string group = groupOfThisTest();
  Problems problems;
  // The callback holds a reference to problems, which is declared first and so outlives the store.
  SecretServicePushKeyStore store(group, [&](SecretServiceProblem p) { problems.push_back(p); });
  const PushDevice good = deviceWith("good", "k1", "https://good.example.com");
  ASSERT_TRUE(store.save(good).has_value());
  plant(group, std::string(kOrigin), GetParam().secret);

  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  // Checked before devices() is called, so it counts the one report from device() alone.
  EXPECT_EQ(problems, Problems{SecretServiceProblem::malformedItem});
  if (GetParam().name != "recordOfAnotherOrigin") {  // that one is whole, under its own origin
    // One unreadable item does not hide the good one beside it.
    EXPECT_EQ(store.devices("k1"), std::vector<PushDevice>{good});
  }

  const PushDevice replacement = deviceWith("d1", "k1", std::string(kOrigin));
  // Saving needs no readable predecessor: the planted item is replaced, not joined by a second, as
  // the count of one below confirms.
  ASSERT_TRUE(store.save(replacement).has_value());
  EXPECT_EQ(store.device(kOrigin), replacement);
  EXPECT_EQ(itemsAsSeenOutside(group, std::string(kOrigin)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretServicePushKeyStoreMalformed,
                         ::testing::ValuesIn(kMalformedCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Problems, named and said ----

struct ProblemCase {
  std::string_view name;
  SecretServiceProblem problem;
  std::string_view words;
};

const ProblemCase kProblemCases[] = {
    {"noLibrary", SecretServiceProblem::noLibrary, "libsecret (libsecret-1.so.0) cannot be loaded"},
    {"noService", SecretServiceProblem::noService, "no Secret Service on the session bus"},
    {"locked", SecretServiceProblem::locked, "the keyring is locked"},
    {"malformedItem", SecretServiceProblem::malformedItem,
     "a keyring item of ours does not hold a device record"},
    {"failed", SecretServiceProblem::failed, "the Secret Service failed"},
};

class SecretServiceProblemWords : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(SecretServiceProblemWords, NameIsTheCaseAndWordsAreForPeople) {
  // Both texts are pinned exactly, so rewording a problem in the store means changing the table
  // above as well.
  EXPECT_EQ(name(GetParam().problem), GetParam().name);
  EXPECT_EQ(words(GetParam().problem), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Problems, SecretServiceProblemWords, ::testing::ValuesIn(kProblemCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- Two processes at once (its own CTest entry) ----

TEST(SecretServiceProcesses, TwoSavingAndReadingAtOnceLeaveOneWholeItem) {
  const std::string group = groupOfThisTest();
  int gate[2];
  // The pipe carries no data; it is a starting gate. A reader sees its end only when every copy of
  // the write end is closed, so close-on-exec matters: a peer that inherited a copy would hold the
  // gate shut.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<support::ChildProcess> peers;
  // The ranges do not overlap, so the version found at the end tells which process wrote it.
  for (const auto& [first, last] : {std::pair{"1", "25"}, std::pair{"101", "125"}}) {
    auto peer = support::ChildProcess::start(
        {.arguments = {NORVO_SECRET_SERVICE_PEER, group, std::string(kOrigin), first, last},
         .standardInput = gate[0]});
    ASSERT_TRUE(peer.has_value());
    peers.push_back(std::move(*peer));
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  for (auto& peer : peers) EXPECT_EQ(peer.wait().exitCode, 0);

  EXPECT_EQ(itemsAsSeenOutside(group, std::string(kOrigin)).size(), 1u);
  const auto last = SecretServicePushKeyStore(group).device(kOrigin);
  ASSERT_TRUE(last.has_value());
  // Each peer saves its versions in ascending order, so whichever save came last overall is the
  // final one of its range. Any other version would mean that an older record had outlived a newer
  // one.
  EXPECT_TRUE(*last == testing::versionOf(std::string(kOrigin), 25) ||
              *last == testing::versionOf(std::string(kOrigin), 125));
}

// ---- A locked keyring (its own CTest entry: the collection stays locked) ----

TEST(SecretServiceLocked, ReadsFindNothingAndSaveFailsWithoutPromptingAndTheyAreTold) {
  const std::string group = groupOfThisTest();
  Problems problems;
  SecretServicePushKeyStore store(group, [&](SecretServiceProblem p) { problems.push_back(p); });
  const PushDevice device = deviceWith("d1", "k1", std::string(kOrigin));
  ASSERT_TRUE(store.save(device).has_value());
  // Shows that the item can be read while unlocked, so that finding nothing below is due to the
  // lock.
  ASSERT_EQ(store.device(kOrigin), device);
  ASSERT_EQ(run({"/usr/bin/python3", NORVO_KEYRING_ITEMS, "lock"}).second, 0);

  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  EXPECT_TRUE(store.devices("k1").empty());
  // Saves "d2" over "d1" so that the attempt is a real change, not a repeat of what is stored.
  EXPECT_EQ(store.save(deviceWith("d2", "k1", std::string(kOrigin))),
            std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable}));
  // Answers nothing, so the fourth report below is the only sign that the removal was refused.
  store.remove(kOrigin);
  // One report for each of the four calls: device, devices, save and remove. A call that reported
  // twice, or stayed silent after the first, would change the count.
  EXPECT_EQ(problems, Problems(4, SecretServiceProblem::locked));
  // Still there, unchanged, for when the user unlocks: seen locked from outside too.
  const auto items = itemsAsSeenOutside(group, std::string(kOrigin));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].contains("locked"));
}

// ---- No service on the bus (its own CTest entry: a bus without the keyring) ----

TEST(SecretServiceNoService, ReadsFindNothingAndSaveFailsAndTheyAreTold) {
  Problems problems;
  SecretServicePushKeyStore store(groupOfThisTest(),
                                  [&](SecretServiceProblem p) { problems.push_back(p); });
  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  EXPECT_TRUE(store.devices("k1").empty());
  EXPECT_EQ(store.save(deviceWith("d1", "k1", std::string(kOrigin))),
            std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable}));
  // Three calls, three reports: a failed connection is not remembered as final, and each call
  // meets the problem anew.
  EXPECT_EQ(problems, Problems(3, SecretServiceProblem::noService));
}

// ---- The service leaves the bus (its own CTest entry: the daemon is ended) ----

TEST(SecretServiceGone, AStoreThatWasConnectedReadsNothingAndIsToldThereIsNoService) {
  const std::string group = groupOfThisTest();
  Problems problems;
  SecretServicePushKeyStore store(group, [&](SecretServiceProblem p) { problems.push_back(p); });
  const PushDevice device = deviceWith("d1", "k1", std::string(kOrigin));
  ASSERT_TRUE(store.save(device).has_value());
  // The store must hold a live connection before the service stops; otherwise this would only
  // repeat the case of a bus that never had one.
  ASSERT_EQ(store.device(kOrigin), device);
  ASSERT_EQ(run({"/usr/bin/python3", NORVO_KEYRING_ITEMS, "stop-service"}).second, 0);

  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  EXPECT_TRUE(store.devices("k1").empty());
  EXPECT_EQ(store.save(device), std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable}));
  // Even the first call, made on the connection that has just died, is told as noService rather
  // than as the general failed, and so are the two after it.
  EXPECT_EQ(problems, Problems(3, SecretServiceProblem::noService));
}

}  // namespace
}  // namespace norvo
