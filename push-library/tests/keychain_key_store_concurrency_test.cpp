// Several threads and several processes on one keychain file: nothing lost, nothing torn.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keychain_fixture.hpp"
#include "norvo/push/keychain_key_store.hpp"

namespace norvo {
namespace {

namespace fs = std::filesystem;
using platform::KeychainStatus;
using testing::deviceWith;
using testing::spawn;
using testing::waitFor;

// ---- Processes ----

// What a child process reports through its exit code.
enum Outcome : int { saved = 0, duplicate = 1, failed = 2 };

Outcome outcomeOf(const std::expected<void, PushKeyStoreError>& result) {
  if (result) return saved;
  return result.error().status == KeychainStatus::duplicateItem ? duplicate : failed;
}

// A pipe that children wait on until the parent closes it, so they start together.
class StartGate {
 public:
  StartGate() {
    if (::pipe(fds_) != 0) std::abort();
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate() {
    ::close(fds_[0]);
    open();
  }
  void waitInChild() {
    ::close(fds_[1]);
    char byte = 0;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void open() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string originOf(int index) { return "https://host" + std::to_string(index) + ".example"; }

// ---- Devices whose every field tells which write they came from ----

// Version `n` of the device of `origin`: id "v<n>", key bytes all n % 251, and a token long
// enough to span several database pages, so a torn write could not pass for a whole one.
PushDevice versionOf(const std::string& origin, int n) {
  const auto fill = static_cast<std::uint8_t>(n % 251);
  PushDevice device = deviceWith("v" + std::to_string(n), "k", origin, fill);
  device.token = "t" + std::to_string(n) + std::string(9000, static_cast<char>('a' + n % 26));
  return device;
}

// Whether `device` is exactly some version of the device of `origin`.
bool isWholeVersion(const PushDevice& device, const std::string& origin) {
  if (device.id.size() < 2 || device.id[0] != 'v') return false;
  int n = 0;
  try {
    n = std::stoi(device.id.substr(1));
  } catch (...) {
    return false;
  }
  return device == versionOf(origin, n);
}

std::string integrityOf(const fs::path& file) {
  sqlite3* raw = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(raw);
  return answer;
}

class KeychainConcurrency : public ::testing::Test {
 protected:
  testing::TemporaryDirectory directory_;
  fs::path file_ = directory_.path() / "norvo" / "keychain.db";
  KeychainPushKeyStore store_{"GROUP", file_};
};

// ---- Different origins at once ----

constexpr int kWriters = 4;
constexpr int kOriginsEach = 6;

void expectEveryOriginSaved(const KeychainPushKeyStore& store) {
  const auto all = store.devices("k");
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kOriginsEach));
  for (int i = 0; i < kWriters * kOriginsEach; ++i)
    EXPECT_EQ(store.device(originOf(i)), versionOf(originOf(i), i)) << originOf(i);
}

TEST_F(KeychainConcurrency, ThreadsSavingDifferentOriginsAllLand) {
  std::vector<std::thread> threads;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w, &failures] {
      KeychainPushKeyStore own(store_);  // copies are equivalent
      for (int i = w * kOriginsEach; i < (w + 1) * kOriginsEach; ++i)
        failures[w] += own.save(versionOf(originOf(i), i)) ? 0 : 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  expectEveryOriginSaved(store_);
}

TEST_F(KeychainConcurrency, ProcessesSavingDifferentOriginsAllLand) {
  StartGate gate;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(spawn([&, w] {
      gate.waitInChild();
      KeychainPushKeyStore own("GROUP", file_);
      for (int i = w * kOriginsEach; i < (w + 1) * kOriginsEach; ++i)
        if (Outcome outcome = outcomeOf(own.save(versionOf(originOf(i), i))); outcome != saved)
          return static_cast<int>(outcome);
      return static_cast<int>(saved);
    }));
  }
  gate.open();
  for (pid_t child : children) EXPECT_EQ(waitFor(child), saved);
  expectEveryOriginSaved(store_);
  EXPECT_EQ(integrityOf(file_), "ok");
}

// ---- One origin from two processes ----

TEST_F(KeychainConcurrency, TwoProcessesSavingOneOriginLeaveOneWholeDevice) {
  const std::string origin = originOf(0);
  int duplicates = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    store_.remove(origin);
    const PushDevice mine = versionOf(origin, 2 * round);
    const PushDevice theirs = versionOf(origin, 2 * round + 1);
    StartGate gate;
    std::vector<pid_t> children;
    for (const PushDevice* device : {&mine, &theirs}) {
      children.push_back(spawn([&, device] {
        gate.waitInChild();
        KeychainPushKeyStore own("GROUP", file_);
        return static_cast<int>(outcomeOf(own.save(*device)));
      }));
    }
    gate.open();
    const int mineOutcome = waitFor(children[0]);
    const int theirsOutcome = waitFor(children[1]);
    ASSERT_TRUE(mineOutcome == saved || mineOutcome == duplicate) << mineOutcome;
    ASSERT_TRUE(theirsOutcome == saved || theirsOutcome == duplicate) << theirsOutcome;
    ASSERT_TRUE(mineOutcome == saved || theirsOutcome == saved);

    const auto stored = store_.device(origin);
    ASSERT_TRUE(stored.has_value());
    // A save that lost the race left nothing of its own; else either write may be last.
    if (mineOutcome == duplicate) {
      EXPECT_EQ(*stored, theirs);
    } else if (theirsOutcome == duplicate) {
      EXPECT_EQ(*stored, mine);
    } else {
      EXPECT_TRUE(*stored == mine || *stored == theirs);
    }
    EXPECT_EQ(store_.devices("k").size(), 1u);
    duplicates += (mineOutcome == duplicate) + (theirsOutcome == duplicate);
  }
  RecordProperty("lostRaces", duplicates);
}

// The interleaving in which a save loses: its update finds no item, another process
// creates the item, then its creation finds the item taken. Played step by step with the
// same keychain calls and query the store makes.
TEST_F(KeychainConcurrency, SaveThatLosesTheRaceGetsDuplicateItemAndChangesNothing) {
  const std::string origin = originOf(0);
  const PushDevice loser = versionOf(origin, 1);
  const PushDevice winner = versionOf(origin, 2);
  const platform::Keychain keychain(file_);
  platform::KeychainQuery query;
  query.service = std::string(KeychainPushKeyStore::service);
  query.accessGroup = "GROUP";
  query.account = origin;
  query.useDataProtectionKeychain = true;
  const std::string loserJson(loser.toJson().reveal());

  EXPECT_EQ(keychain.update(query, platform::bytesOf(loserJson)), KeychainStatus::itemNotFound);
  const pid_t other = spawn([&] {
    KeychainPushKeyStore own("GROUP", file_);
    return static_cast<int>(outcomeOf(own.save(winner)));
  });
  ASSERT_EQ(waitFor(other), saved);
  EXPECT_EQ(keychain.add(query, platform::bytesOf(loserJson),
                         platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly),
            KeychainStatus::duplicateItem);
  EXPECT_EQ(store_.device(origin), winner);
  EXPECT_EQ(store_.devices("k"), std::vector<PushDevice>{winner});
}

// ---- A writer killed in the middle of its saves ----

constexpr int kKilledOrigins = 5;

// Saves version after version of every origin, writing one byte to `progress` after each
// completed save, until it is killed.
int saveForever(const fs::path& file, int firstVersion, int progress) {
  KeychainPushKeyStore own("GROUP", file);
  for (int n = firstVersion;; ++n) {
    for (int i = 0; i < kKilledOrigins; ++i) {
      if (!own.save(versionOf(originOf(i), n))) return failed;
      const char byte = 1;
      if (::write(progress, &byte, 1) != 1) return failed;
    }
  }
}

TEST_F(KeychainConcurrency, WriterKilledMidSavesLeavesEveryItemOldOrNew) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t writer = spawn([&] {
      ::close(progress[0]);
      return saveForever(file_, 1000 * round, progress[1]);
    });
    ::close(progress[1]);
    // Every origin saved at least once, then a few more saves (more each round) so the kill
    // lands at different points of a save.
    const int wanted = kKilledOrigins + 3 + 2 * round;
    int seen = 0;
    char byte = 0;
    while (seen < wanted && ::read(progress[0], &byte, 1) == 1) ++seen;
    ::kill(writer, SIGKILL);
    EXPECT_EQ(waitFor(writer), testing::kDidNotExit);
    ::close(progress[0]);
    ASSERT_EQ(seen, wanted);

    const auto all = store_.devices("k");
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kKilledOrigins));
    std::set<std::string> origins;
    for (const PushDevice& device : all) {
      EXPECT_TRUE(isWholeVersion(device, device.origin)) << device.id;
      origins.insert(device.origin);
    }
    EXPECT_EQ(origins.size(), static_cast<std::size_t>(kKilledOrigins));
    EXPECT_EQ(integrityOf(file_), "ok");
  }
  // And the keychain still takes writes.
  const PushDevice after = versionOf(originOf(0), 99);
  ASSERT_TRUE(store_.save(after).has_value());
  EXPECT_EQ(store_.device(originOf(0)), after);
}

// ---- Several processes while the user deletes the file, then restores another ----

constexpr int kStressWorkers = 3;
constexpr int kOwnOrigins = 4;  // each worker saves and removes these over and over
constexpr int kFinalSaves = 3;  // and saves these once the file is restored
constexpr int kFileDevices = 5;

std::string ownOrigin(int worker, int i) {
  return "https://w" + std::to_string(worker) + "-" + std::to_string(i) + ".example";
}
std::string finalOrigin(int worker, int i) {
  return "https://final" + std::to_string(worker) + "-" + std::to_string(i) + ".example";
}
std::string doomedOrigin(int i) { return "https://doomed" + std::to_string(i) + ".example"; }
std::string restoredOrigin(int i) { return "https://restored" + std::to_string(i) + ".example"; }

// Whether the parent has closed its end of `pipe`: the sign to stop.
bool closedByParent(int fd) {
  pollfd check{fd, POLLIN, 0};
  return ::poll(&check, 1, 0) == 1 && (check.revents & (POLLHUP | POLLIN)) != 0;
}

// A worker of the stress run: saves, removes and reads until told to stop, then saves its
// final devices. Exits 0 when every call did what it said; any save that fails, or any device
// read back torn, ends it with another code.
int stressWorker(const fs::path& file, int worker, int stop, int progress) {
  KeychainPushKeyStore own("GROUP", file);
  for (int n = 0; !closedByParent(stop); ++n) {
    if (!own.save(versionOf(ownOrigin(worker, n % kOwnOrigins), n))) return 3;
    if (n % 3 == 2) own.remove(ownOrigin(worker, (n + 1) % kOwnOrigins));
    for (const PushDevice& device : own.devices("k"))
      if (!isWholeVersion(device, device.origin)) return 4;
    const char byte = 1;
    if (::write(progress, &byte, 1) != 1) return 6;
  }
  for (int i = 0; i < kFinalSaves; ++i)
    if (!own.save(versionOf(finalOrigin(worker, i), 1000 + i))) return 5;
  return 0;
}

// Where the keychain's directory is one others may read, the calls lock a file of their own
// beside the keychain instead of the directory (which others could lock too).
enum class DirectoryKind { privateToTheUser, readableByOthers };

// Workers save, remove and read while the user deletes the keychain, then restores a backup
// in its place; nothing torn, nothing deleted comes back, every final save lands.
void stressWhileOneFileIsDeletedAndAnotherRestored(const fs::path& file, const fs::path& backup,
                                                   KeychainPushKeyStore& store,
                                                   DirectoryKind directory) {
  // The backup the user restores, made aside, and the file the user deletes.
  {
    KeychainPushKeyStore aside("GROUP", backup);
    for (int i = 0; i < kFileDevices; ++i)
      ASSERT_TRUE(aside.save(versionOf(restoredOrigin(i), i)).has_value());
    for (int i = 0; i < kFileDevices; ++i)
      ASSERT_TRUE(store.save(versionOf(doomedOrigin(i), i)).has_value());
  }
  if (directory == DirectoryKind::readableByOthers) {
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  }

  int stop[2];
  int progress[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(progress), 0);
  std::vector<pid_t> workers;
  for (int w = 0; w < kStressWorkers; ++w) {
    workers.push_back(spawn([&, w] {
      ::close(stop[1]);
      ::close(progress[0]);
      return stressWorker(file, w, stop[0], progress[1]);
    }));
  }
  ::close(stop[0]);
  ::close(progress[1]);
  // Each step of the user waits for a few calls of the workers, so that it lands among them.
  auto awaitCalls = [&](int calls) {
    char byte = 0;
    for (int seen = 0; seen < calls && ::read(progress[0], &byte, 1) == 1; ++seen) {
    }
  };
  awaitCalls(12);
  fs::remove(file);  // rm keychain.db
  awaitCalls(12);
  const fs::path copy = file.parent_path() / "t";
  fs::copy_file(backup, copy);  // cp backup.db t && mv t keychain.db
  fs::rename(copy, file);
  awaitCalls(12);
  ::close(stop[1]);
  for (pid_t worker : workers) EXPECT_EQ(waitFor(worker), 0);
  ::close(progress[0]);

  EXPECT_EQ(integrityOf(file), "ok");
  const auto all = store.devices("k");
  std::set<std::string> origins;
  for (const PushDevice& device : all) {
    EXPECT_TRUE(isWholeVersion(device, device.origin)) << device.id;
    origins.insert(device.origin);
  }
  EXPECT_EQ(origins.size(), all.size()) << "an origin listed twice";
  for (int i = 0; i < kFileDevices; ++i) {
    EXPECT_EQ(store.device(restoredOrigin(i)), versionOf(restoredOrigin(i), i));
    EXPECT_FALSE(origins.contains(doomedOrigin(i))) << "a deleted device came back";
  }
  for (int w = 0; w < kStressWorkers; ++w)
    for (int i = 0; i < kFinalSaves; ++i)
      EXPECT_EQ(store.device(finalOrigin(w, i)), versionOf(finalOrigin(w, i), 1000 + i));
}

TEST_F(KeychainConcurrency, StressWhileOneFileIsDeletedAndAnotherRestored) {
  stressWhileOneFileIsDeletedAndAnotherRestored(file_, directory_.path() / "backup.db", store_,
                                                DirectoryKind::privateToTheUser);
}

TEST_F(KeychainConcurrency, StressInADirectoryOthersMayReadWhileTheFileIsReplaced) {
  stressWhileOneFileIsDeletedAndAnotherRestored(file_, directory_.path() / "backup.db", store_,
                                                DirectoryKind::readableByOthers);
}

}  // namespace
}  // namespace norvo
