#pragma once

/// The first step of every call: the keychain file checked, and a connection to it leased.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "connection.hpp"
#include "connection_pool.hpp"
#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// Whether a call makes the keychain file when there is none.
enum class OpenMode { existing, create };

/// Checks the keychain `file` (its companions too), making it first for `create`, and leases a
/// connection to it: the idle one of `pool` to this very file, or a new one. None when there is
/// no file to open and `existing`.
std::expected<std::optional<Lease>, KeychainFailure> openKeychain(
    ConnectionPool& pool, const std::filesystem::path& file, std::chrono::milliseconds busyTimeout,
    Access access, OpenMode mode);

}  // namespace norvo::platform::keychain
