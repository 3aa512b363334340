#pragma once

/// A keychain of generic-password items, kept in one SQLite file per user and shared by
/// every process of that user: copy-matching, update, add and delete with the keychain's
/// matching rules and status codes.

#include <chrono>
#include <cstdint>
#include <filesystem>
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

/// The calls of the keychain in one file.
///
/// The file is created on the first `add`, 0600 in a directory created 0700 (whatever the
/// umask); it appears whole, built aside and then linked into place. A file (or one of the -wal,
/// -shm or -journal files SQLite keeps beside it) that group or others may read or write, or that
/// another user owns, is refused: reads answer `notAvailable` and find nothing, writes answer
/// `notAvailable`; it is never used and never re-permissioned. A missing file reads as empty.
///
/// Each call runs in one transaction of its own (writes take the write lock up front), so
/// concurrent calls from any thread or process neither lose nor tear items, and a crash leaves
/// each item as it was before or after the interrupted call. Connections outlive their call
/// and serve the next call on the same file (opening one costs several times a call); they
/// cache no item, so every call sees what any process committed before it began.
/// Items are answered oldest first (in the order they were added; updates keep the place).
///
/// Thread safety: an immutable value; any call may be made from any thread at any time.
class Keychain {
 public:
  static constexpr std::chrono::milliseconds defaultBusyTimeout{5000};

  /// A keychain in `file`. `busyTimeout` bounds how long a call waits for another
  /// connection's lock before it gives up with `notAvailable`.
  explicit Keychain(std::filesystem::path file,
                    std::chrono::milliseconds busyTimeout = defaultBusyTimeout);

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
  std::filesystem::path file_;
  std::chrono::milliseconds busyTimeout_;
};

/// Closes the connections kept open between calls (they are closed at exit anyway). A
/// process that is about to wait a long time calls it, so that meanwhile it holds no keychain
/// file open that someone might delete or replace.
void closeIdleKeychainConnections() noexcept;

}  // namespace norvo::platform
