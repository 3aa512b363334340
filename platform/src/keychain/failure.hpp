#pragma once

/// Why a call could not use the keychain file: the system's and SQLite's codes read as a
/// `KeychainProblem`, and the `KeychainFailure` that tells the observer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "norvo/platform/keychain.hpp"
#include "sqlite.hpp"

namespace norvo::platform::keychain {

/// What a failed system call on the keychain's files means, from its error number.
KeychainProblem problemOfSystemError(int error) noexcept;

/// The same for a file or directory the keychain was making.
KeychainProblem problemOfCreation(int error) noexcept;

/// What a failure of SQLite means, from its extended code and the system's error number.
KeychainProblem problemOfSqlite(int code, int systemError) noexcept;

/// A failure on `file`. Like every function that makes a failure, may throw std::bad_alloc
/// (the path is copied).
KeychainFailure failureOf(KeychainProblem problem, const std::filesystem::path& file,
                          int systemError = 0, int sqliteCode = 0, std::uint32_t mode = 0);

/// A failure of SQLite on `file`.
KeychainFailure failureOf(const sqlite::Error& error, const std::filesystem::path& file);

/// `failureOf` as the error of a `std::expected`.
template <typename... Cause>
std::unexpected<KeychainFailure> fail(Cause&&... cause) {
  return std::unexpected(failureOf(std::forward<Cause>(cause)...));
}

}  // namespace norvo::platform::keychain
