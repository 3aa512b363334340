#pragma once

/// A keychain of generic-password items, kept in one SQLite file per user and shared by
/// every process of that user: copy-matching, update, add and delete with the keychain's
/// matching rules and status codes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvo/platform/bytes.hpp"

namespace norvo::platform {

/// Statuses of the keychain calls, in the keychain's signed 32-bit code space.
struct KeychainStatus {
  static constexpr std::int32_t success = 0;
  /// A call the keychain cannot take: one that does not ask for the data protection
  /// keychain, an item without account or accessibility, data too large to store.
  static constexpr std::int32_t param = -50;
  /// The keychain file cannot be used: it cannot be created or opened, it is not a keychain
  /// (corrupt or foreign bytes), it or a file SQLite keeps beside it is readable or writable
  /// by group or others or owned by another user, or another process kept it locked beyond
  /// the busy timeout. Nothing is changed when this is returned.
  static constexpr std::int32_t notAvailable = -25291;
  /// `add` of an item whose class, service, access group and account are already taken.
  static constexpr std::int32_t duplicateItem = -25299;
  /// No item matched the query.
  static constexpr std::int32_t itemNotFound = -25300;
};

/// The kind of an item. This keychain keeps generic passwords only.
enum class KeychainItemClass { genericPassword };

/// The accessibility class of an item that may be read once the user has logged in after a
/// restart and that never leaves this machine. This keychain records accessibility classes
/// and hands them back; it does not enforce them.
inline constexpr std::string_view keychainAccessibleAfterFirstUnlockThisDeviceOnly =
    "afterFirstUnlockThisDeviceOnly";

/// How many items `copyMatching` answers.
enum class KeychainMatchLimit { one, all };

/// Which items a call concerns, and what `copyMatching` hands back.
/// An absent access group matches items of every group, an absent account every account.
/// The access group "" is the same as no group: it matches only items stored without one.
struct KeychainQuery {
  KeychainItemClass itemClass = KeychainItemClass::genericPassword;
  std::string service;
  std::optional<std::string> accessGroup;
  std::optional<std::string> account;
  /// Must be true: this keychain is a data protection keychain only, and a call that does
  /// not ask for one gets `param` rather than silently reaching it.
  bool useDataProtectionKeychain = false;
  bool returnData = false;
  bool returnAttributes = false;
  KeychainMatchLimit matchLimit = KeychainMatchLimit::one;
};

/// One item found by `copyMatching`: its attributes and, when asked for, its data.
struct KeychainItem {
  KeychainItemClass itemClass = KeychainItemClass::genericPassword;
  std::string service;
  /// None (or "") when the item belongs to no access group.
  std::optional<std::string> accessGroup;
  std::string account;
  /// The secret; wiped when freed. Absent in results that did not ask for data.
  std::optional<SecretBytes> data;
  /// Set when the item is created and kept by every update.
  std::string accessibility;
};

/// What `copyMatching` found, shaped by the query:
/// - no `returnData` nor `returnAttributes`: nothing (the status alone tells);
/// - `one` with `returnData` only: the data bytes of the item;
/// - `one` with `returnAttributes`: the item (with its data when `returnData`);
/// - `all` with either: every matching item (with data when `returnData`), oldest first.
using KeychainResult =
    std::variant<std::monostate, SecretBytes, KeychainItem, std::vector<KeychainItem>>;

struct KeychainCopyResult {
  std::int32_t status = KeychainStatus::success;
  KeychainResult result;
};

/// The keychain file of this user: `$NORVO_KEYCHAIN` when set and not empty, else
/// `$XDG_DATA_HOME/norvo/keychain.db` when that is an absolute path, else
/// `~/.local/share/norvo/keychain.db`. Empty when no home directory can be found.
std::filesystem::path defaultKeychainPath();

/// Why a call could not use the keychain file, in terms a person can act on.
enum class KeychainProblem {
  /// No file name: no home directory and no $NORVO_KEYCHAIN.
  noPath,
  /// The file (or a file SQLite keeps beside it) may be read or written by group or others.
  exposed,
  /// The file (or a file beside it) belongs to another user.
  foreignOwner,
  /// Something other than a regular file has the keychain's name.
  notAFile,
  /// The file is not a keychain: not a database, or a database of another layout.
  notAKeychain,
  /// The file is a keychain whose pages are damaged.
  damaged,
  /// Another process kept the keychain locked beyond the busy timeout.
  locked,
  /// The file or its directory cannot be written (read-only file system or permissions).
  readOnly,
  /// The file system holding the keychain has no space left.
  full,
  /// The file or a directory on its path cannot be made.
  cannotCreate,
  /// The file cannot be opened or examined.
  cannotOpen,
  /// The file system failed to read, write or sync.
  ioError,
  /// Memory ran out.
  outOfMemory,
  /// None of the above.
  other,
};

/// The cause of a `notAvailable` status: the file at fault (the keychain, a file beside it
/// or a directory on its path), the problem, and what the system and SQLite said.
struct KeychainFailure {
  std::filesystem::path file;
  KeychainProblem problem = KeychainProblem::other;
  /// SQLite's extended result code (the primary code is its low byte); 0 when SQLite was
  /// not reached.
  int sqliteCode = 0;
  /// The system's error number, 0 when none is known.
  int systemError = 0;
  /// The permission bits of a refused file.
  std::uint32_t mode = 0;
};

/// Told the cause each time a call answers `notAvailable`, on the calling thread.
using KeychainFailureObserver = std::function<void(const KeychainFailure&)>;

/// The calls of the keychain in one file.
///
/// The file is created on the first `add`, 0600 in a directory created 0700 (whatever the
/// umask); it appears whole, built aside, synced and then linked into place, or not at all. A
/// file (or one of the -journal, -wal or -shm files SQLite may keep beside it) that group or
/// others may read or write, or that another user owns, is refused: reads answer
/// `notAvailable` and find nothing, writes answer `notAvailable`; it is never used and never
/// re-permissioned. A missing file reads as empty.
///
/// Each call runs in one transaction of its own (writes take the write lock up front), so
/// concurrent calls from any thread or process neither lose nor tear items, and a crash leaves
/// each item as it was before or after the interrupted call. Reads use read-only connections,
/// so they work on a read-only file system. Connections outlive their call and serve the next
/// call on the same file (opening one costs several times a call); they cache no item, so every
/// call sees what any process committed before it began. A file deleted or put in place by the
/// user is another keychain: no call writes the file it replaced, and nothing of that file
/// comes back. Items are answered oldest first (in the order they were added; updates keep the
/// place).
///
/// Thread safety: an immutable value; any call may be made from any thread at any time.
class Keychain {
 public:
  static constexpr std::chrono::milliseconds defaultBusyTimeout{5000};

  /// A keychain in `file`. `busyTimeout` bounds how long a call waits for another
  /// connection's lock before it gives up with `notAvailable`. `onFailure`, when given, is
  /// told why whenever a call answers `notAvailable`; the statuses stay as they are.
  explicit Keychain(std::filesystem::path file,
                    std::chrono::milliseconds busyTimeout = defaultBusyTimeout,
                    KeychainFailureObserver onFailure = {});

  const std::filesystem::path& file() const noexcept { return file_; }

  /// The matching item (`one`; the oldest when several match) or items (`all`).
  /// `itemNotFound` when nothing matches.
  KeychainCopyResult copyMatching(const KeychainQuery& query) const noexcept;

  /// Replaces the data of every matching item, keeping its other attributes.
  /// `itemNotFound` when nothing matches. The query's return flags and limit are not used.
  std::int32_t update(const KeychainQuery& query, ByteView data) const noexcept;

  /// Creates an item with the class, service, access group and account of `attributes`
  /// (the account must be given), `data` and `accessibility` (not empty); `duplicateItem`
  /// when an item with the same four exists (it is left as it was).
  std::int32_t add(const KeychainQuery& attributes, ByteView data,
                   std::string_view accessibility) const noexcept;

  /// Deletes every matching item; `itemNotFound` when nothing matches.
  std::int32_t deleteMatching(const KeychainQuery& query) const noexcept;

 private:
  void tell(std::int32_t status, const std::optional<KeychainFailure>& failure) const noexcept;

  std::filesystem::path file_;
  std::chrono::milliseconds busyTimeout_;
  KeychainFailureObserver onFailure_;
};

/// Closes the connections kept open between calls (they are closed at exit anyway). A
/// process that is about to wait a long time calls it, so that meanwhile it holds no keychain
/// file open that someone might delete or replace.
void closeIdleKeychainConnections() noexcept;

}  // namespace norvo::platform
