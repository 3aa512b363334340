#pragma once

/// One generic-password item per account under one service and access group: the shape the
/// device store and the registration store both keep in the keychain. Every call is one or two
/// keychain calls; nothing is cached; reads never fail (any failure reads as nothing).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/keychain.hpp"
#include "norvo/platform/secret_text.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::detail {

/// An empty group is no group.
std::optional<std::string> withoutEmptyGroup(std::optional<std::string> accessGroup);

/// The query every call of a store starts from.
platform::KeychainQuery accountsQuery(std::string_view service,
                                      const std::optional<std::string>& accessGroup);

/// The data of the item of `account`; none when there is none or the keychain cannot be read.
std::optional<platform::SecretBytes> readAccount(const platform::Keychain& keychain,
                                                 platform::KeychainQuery query,
                                                 std::string_view account);

/// Every item with its data, oldest first; none when the keychain cannot be read.
std::vector<platform::KeychainItem> readAccounts(const platform::Keychain& keychain,
                                                 platform::KeychainQuery query);

/// Replaces the data of the item of `account`, or creates it; fails with the keychain's status.
std::expected<void, PushKeyStoreError> writeAccount(const platform::Keychain& keychain,
                                                    platform::KeychainQuery query,
                                                    const std::string& account,
                                                    const platform::SecretText& data);

/// Deletes the item of `account`, if any; reports nothing.
void removeAccount(const platform::Keychain& keychain, platform::KeychainQuery query,
                   std::string_view account);

}  // namespace norvo::detail
