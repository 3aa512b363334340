#pragma once

/// The statements of the four keychain calls on the items table, run inside an open call.
/// Each answers the call's status (or, for a copy, what it found); a failure when the keychain
/// could not be used.

#include <cstdint>
#include <expected>
#include <string_view>

#include "call.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/keychain.hpp"

namespace norvo::platform::keychain {

/// The matching items, shaped by the query; `itemNotFound` when none matches.
std::expected<KeychainCopyResult, KeychainFailure> copyItems(Call& call,
                                                             const KeychainQuery& query);

/// Replaces the data of every matching item and commits; `itemNotFound` when none matches.
std::expected<std::int32_t, KeychainFailure> updateItems(Call& call, const KeychainQuery& query,
                                                         ByteView data);

/// Deletes every matching item and commits; `itemNotFound` when none matches.
std::expected<std::int32_t, KeychainFailure> deleteItems(Call& call, const KeychainQuery& query);

/// Makes the table unless it exists, inserts the item and commits; `duplicateItem` when its
/// class, service, access group and account are taken. The account must be given.
std::expected<std::int32_t, KeychainFailure> addItem(Call& call, const KeychainQuery& attributes,
                                                     ByteView data, std::string_view accessibility);

}  // namespace norvo::platform::keychain
