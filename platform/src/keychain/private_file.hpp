#pragma once

/// Whether the keychain's files are this user's alone, what identifies the file whatever its
/// name, and the private directories made for it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// What identifies a file whatever name it has: a file put in the keychain's place is another
/// keychain.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of `file` when it is a regular file of `user` (this process's effective user)
/// that group and others can neither read nor write; none when it is missing. Anything else is
/// refused: like a private key, the keychain is refused rather than used or fixed.
std::expected<std::optional<FileIdentity>, KeychainFailure> checkPrivateFile(
    const std::filesystem::path& file, uid_t user);

/// The identity of whatever `file` names now; none when it names nothing (or cannot be
/// examined).
std::optional<FileIdentity> identityNow(const std::filesystem::path& file) noexcept;

/// Refuses unless each of the files SQLite may keep beside the database (named after its real
/// path) is missing or private: they hold item data too.
std::expected<void, KeychainFailure> checkCompanions(const std::filesystem::path& realPath,
                                                     uid_t user);

/// Creates the missing directories of `directory`, each 0700 whatever the umask.
std::expected<void, KeychainFailure> makePrivateDirectories(const std::filesystem::path& directory);

}  // namespace norvo::platform::keychain
