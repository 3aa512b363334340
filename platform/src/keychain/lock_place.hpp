#pragma once

/// What the calls on a keychain lock (see `CallLock`): a place that belongs to the keychain's
/// name and that no other user can open, so that no other user can block, slow or redirect
/// them.

#include <sys/types.h>

#include <filesystem>

#include "norvo/support/file_descriptor.hpp"

namespace norvo::platform::keychain {

/// Opens the lock place of the keychain whose real path is `realPath`, for `user` (this
/// process's effective user):
/// - its directory, when it is `user`'s and neither group nor others may read it (nobody
///   else can open it, and nothing is added to it);
/// - else the file "<keychain>.lock" beside it, made 0600 when missing: a directory others
///   may read, others may also open and lock;
/// - none (no lock beyond SQLite's own) when that file cannot be made (a read-only file
///   system, where no writer can be under way either) or is not `user`'s private regular
///   file: another user who may write the directory put something there, which is neither
///   followed nor locked, so that it can neither block nor redirect the calls.
support::FileDescriptor openLockPlace(const std::filesystem::path& realPath, uid_t user);

}  // namespace norvo::platform::keychain
