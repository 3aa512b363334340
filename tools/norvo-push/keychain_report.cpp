#include "keychain_report.hpp"

#include <string>
#include <system_error>

#include "norvo/platform/keychain_words.hpp"

namespace norvo::cli {
namespace {

using platform::KeychainFailure;

// How norvo-push lets its user name a keychain.
constexpr platform::KeychainNaming kNaming{"--keychain FILE or NORVO_KEYCHAIN", "--keychain FILE"};

// The keychain's answer in words: its status codes are another system's and mean nothing to
// a person here.
std::string statusWords(std::int32_t status) {
  switch (status) {
    case platform::KeychainStatus::param:
      return "it cannot take such a request";
    case platform::KeychainStatus::notAvailable:
      return "it is not available";
    case platform::KeychainStatus::duplicateItem:
      return "an item with the same service, access group and account is already there";
    case platform::KeychainStatus::itemNotFound:
      return "no such item is there";
    default:
      return "an answer it gives for no known cause (" + std::to_string(status) + ")";
  }
}

}  // namespace

platform::KeychainFailureObserver KeychainWitness::observer() const {
  return [kept = failure_](const KeychainFailure& failure) {
    if (!*kept) *kept = failure;
  };
}

Failure keychainFailure(std::string_view what, const std::filesystem::path& keychain,
                        const std::optional<KeychainFailure>& failure, std::int32_t status) {
  std::string message = std::string(what) + ": ";
  if (status != platform::KeychainStatus::notAvailable || !failure) {
    message += "the keychain " + keychain.string() + " refused it: " + statusWords(status);
  } else {
    message += platform::keychainUnusableWords(keychain, *failure, kNaming);
  }
  if (failure && failure->sqliteCode != 0)
    message += " (SQLite code " + std::to_string(failure->sqliteCode & 0xff) + "/" +
               std::to_string(failure->sqliteCode) + ")";
  return {exitStatus::keychain, std::move(message)};
}

std::optional<std::string> keychainExplanation(const std::filesystem::path& keychain,
                                               const std::optional<KeychainFailure>& failure) {
  if (failure) return platform::keychainUnusableWords(keychain, *failure, kNaming);
  std::error_code ignored;
  if (!keychain.empty() && !std::filesystem::exists(keychain, ignored) && !ignored)
    return platform::keychainMissingWords(keychain, kNaming);
  return std::nullopt;
}

}  // namespace norvo::cli
