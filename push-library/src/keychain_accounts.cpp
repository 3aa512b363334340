#include "detail/keychain_accounts.hpp"

#include <utility>
#include <variant>

#include "norvo/platform/bytes.hpp"

namespace norvo::detail {

using platform::KeychainStatus;

std::optional<std::string> withoutEmptyGroup(std::optional<std::string> accessGroup) {
  if (accessGroup && accessGroup->empty()) return std::nullopt;
  return accessGroup;
}

platform::KeychainQuery accountsQuery(std::string_view service,
                                      const std::optional<std::string>& accessGroup) {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::genericPassword;
  query.service = std::string(service);
  query.useDataProtectionKeychain = true;
  if (accessGroup) query.accessGroup = *accessGroup;
  return query;
}

std::optional<platform::SecretBytes> readAccount(const platform::Keychain& keychain,
                                                 platform::KeychainQuery query,
                                                 std::string_view account) {
  try {
    query.account = std::string(account);
    query.returnData = true;
    query.matchLimit = platform::KeychainMatchLimit::one;
    auto found = keychain.copyMatching(query);
    if (found.status != KeychainStatus::success) return std::nullopt;
    auto* data = std::get_if<platform::SecretBytes>(&found.result);
    if (data == nullptr) return std::nullopt;
    return std::move(*data);
  } catch (...) {  // allocation failure reads as nothing, like every other failure
    return std::nullopt;
  }
}

std::vector<platform::KeychainItem> readAccounts(const platform::Keychain& keychain,
                                                 platform::KeychainQuery query) {
  try {
    query.returnAttributes = true;
    query.returnData = true;
    query.matchLimit = platform::KeychainMatchLimit::all;
    auto found = keychain.copyMatching(query);
    if (found.status != KeychainStatus::success) return {};
    auto* items = std::get_if<std::vector<platform::KeychainItem>>(&found.result);
    if (items == nullptr) return {};
    return std::move(*items);
  } catch (...) {
    return {};
  }
}

std::expected<void, PushKeyStoreError> writeAccount(const platform::Keychain& keychain,
                                                    platform::KeychainQuery query,
                                                    const std::string& account,
                                                    const platform::SecretText& data) {
  try {
    query.account = account;
    const std::int32_t updated = keychain.update(query, platform::bytesOf(data.reveal()));
    if (updated == KeychainStatus::success) return {};
    if (updated != KeychainStatus::itemNotFound) return std::unexpected(PushKeyStoreError{updated});

    // Created with the query of the update, so it lands exactly where the update looked.
    const std::int32_t added =
        keychain.add(query, platform::bytesOf(data.reveal()),
                     platform::keychainAccessibleAfterFirstUnlockThisDeviceOnly);
    if (added != KeychainStatus::success) return std::unexpected(PushKeyStoreError{added});
    return {};
  } catch (...) {  // allocation failure before the keychain was changed
    return std::unexpected(PushKeyStoreError{KeychainStatus::notAvailable});
  }
}

void removeAccount(const platform::Keychain& keychain, platform::KeychainQuery query,
                   std::string_view account) {
  try {
    query.account = std::string(account);
    keychain.deleteMatching(query);
  } catch (...) {  // reports nothing, as for every other failure
  }
}

}  // namespace norvo::detail
