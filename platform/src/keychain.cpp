#include "norvo/platform/keychain.hpp"

#include <cerrno>
#include <expected>
#include <optional>
#include <utility>

#include "keychain/call.hpp"
#include "keychain/connection_pool.hpp"
#include "keychain/items.hpp"

namespace norvo::platform {

namespace fs = std::filesystem;

namespace {

using keychain::Call;
using keychain::CallKind;

// Runs one call on the keychain of the process's standard pool: its answer (`withoutKeychain`
// when there is no keychain yet to read or change), or the cause when it could not use the
// file. Memory that runs out is such a cause.
template <typename Answer, typename Body>
std::expected<Answer, std::optional<KeychainFailure>> answer(const fs::path& file,
                                                             std::chrono::milliseconds busyTimeout,
                                                             CallKind kind, Answer withoutKeychain,
                                                             Body&& body) noexcept {
  try {
    auto answered = keychain::runCall(keychain::ConnectionPool::standard(),
                                      {file, busyTimeout, kind}, std::forward<Body>(body));
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (!*answered) return withoutKeychain;
    return std::move(**answered);
  } catch (...) {  // allocation failure
  }
  try {
    return std::unexpected(KeychainFailure{file, KeychainProblem::outOfMemory, 0, ENOMEM, 0});
  } catch (...) {  // not even room for the cause: the status still tells
    return std::unexpected(std::nullopt);
  }
}

}  // namespace

Keychain::Keychain(fs::path file, std::chrono::milliseconds busyTimeout,
                   KeychainFailureObserver onFailure)
    : file_(std::move(file)), busyTimeout_(busyTimeout), onFailure_(std::move(onFailure)) {}

void Keychain::tell(std::int32_t status,
                    const std::optional<KeychainFailure>& failure) const noexcept {
  if (status != KeychainStatus::notAvailable || !onFailure_) return;
  try {
    onFailure_(failure ? *failure : KeychainFailure{file_, KeychainProblem::other, 0, 0, 0});
  } catch (...) {  // an observer that throws learns nothing more; the status stands
  }
}

KeychainCopyResult Keychain::copyMatching(const KeychainQuery& query) const noexcept {
  if (!query.useDataProtectionKeychain) return {KeychainStatus::param, {}};
  auto found = answer(file_, busyTimeout_, CallKind::read,
                      KeychainCopyResult{KeychainStatus::itemNotFound, {}},
                      [&](Call& call) { return keychain::copyItems(call, query); });
  if (found) return std::move(*found);
  tell(KeychainStatus::notAvailable, found.error());
  return {KeychainStatus::notAvailable, {}};
}

std::int32_t Keychain::update(const KeychainQuery& query, ByteView data) const noexcept {
  if (!query.useDataProtectionKeychain) return KeychainStatus::param;
  auto status = answer(file_, busyTimeout_, CallKind::change, KeychainStatus::itemNotFound,
                       [&](Call& call) { return keychain::updateItems(call, query, data); });
  if (status) return *status;
  tell(KeychainStatus::notAvailable, status.error());
  return KeychainStatus::notAvailable;
}

std::int32_t Keychain::deleteMatching(const KeychainQuery& query) const noexcept {
  if (!query.useDataProtectionKeychain) return KeychainStatus::param;
  auto status = answer(file_, busyTimeout_, CallKind::change, KeychainStatus::itemNotFound,
                       [&](Call& call) { return keychain::deleteItems(call, query); });
  if (status) return *status;
  tell(KeychainStatus::notAvailable, status.error());
  return KeychainStatus::notAvailable;
}

std::int32_t Keychain::add(const KeychainQuery& attributes, ByteView data,
                           std::string_view accessibility) const noexcept {
  if (!attributes.useDataProtectionKeychain || !attributes.account || accessibility.empty())
    return KeychainStatus::param;
  // There is always a keychain to add to: the call makes it.
  auto status =
      answer(file_, busyTimeout_, CallKind::add, KeychainStatus::notAvailable,
             [&](Call& call) { return keychain::addItem(call, attributes, data, accessibility); });
  if (status) return *status;
  tell(KeychainStatus::notAvailable, status.error());
  return KeychainStatus::notAvailable;
}

void closeIdleKeychainConnections() noexcept { keychain::ConnectionPool::standard().closeIdle(); }

}  // namespace norvo::platform
