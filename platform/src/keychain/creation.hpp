#pragma once

/// The keychain file's creation: built aside under a temporary name and linked into place
/// whole, or not at all.

#include <chrono>
#include <expected>
#include <filesystem>

#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// Unless the keychain exists, builds one aside under a temporary name (0600, the table made,
/// written and synced) and links it into place only when every step succeeded, so that no
/// process ever opens a half-made keychain, and a creation that fails (a full file system)
/// leaves no file at all. Whoever links first wins; the others use theirs. What creations of
/// processes that no longer exist left behind is removed first.
std::expected<void, KeychainFailure> createKeychainFile(const std::filesystem::path& file,
                                                        std::chrono::milliseconds busyTimeout);

}  // namespace norvo::platform::keychain
