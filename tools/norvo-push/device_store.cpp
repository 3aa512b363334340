#include "device_store.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "norvo/platform/keychain.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/key_store_maker.hpp"
#include "norvo/push/keychain_key_store.hpp"

namespace norvo::cli {
namespace {

// The keyring's state in words, with what this tool's user can do about it.
std::string keyringWords(SecretServiceProblem problem, bool unlock) {
  std::string said = "the keyring cannot be used: " + std::string(words(problem));
  switch (problem) {
    case SecretServiceProblem::locked:
      return said + (unlock ? "; it was not unlocked (the prompt was dismissed or failed)"
                            : "; run again with --unlock to be asked for its password");
    case SecretServiceProblem::noService:
    case SecretServiceProblem::noLibrary:
      return said + "; start the desktop's keyring, or use --store keychain";
    case SecretServiceProblem::malformedItem:
    case SecretServiceProblem::failed:
      break;
  }
  return said;
}

// Every item of the keychain file, read through the keychain itself: the store's own
// interface lists one key identifier at a time, and reads an unusable keychain as an empty one.
Result<std::vector<StoredItem>> keychainItems(const GlobalOptions& global,
                                              const KeychainWitness& witness,
                                              std::string_view what) {
  platform::KeychainQuery query;
  query.service = std::string(KeychainPushKeyStore::service);
  query.accessGroup = accessGroup(global);
  query.useDataProtectionKeychain = true;
  query.returnData = true;
  query.returnAttributes = true;
  query.matchLimit = platform::KeychainMatchLimit::all;
  const platform::Keychain keychain(keychainPath(global), platform::Keychain::defaultBusyTimeout,
                                    witness.observer());
  platform::KeychainCopyResult found = keychain.copyMatching(query);
  if (found.status == platform::KeychainStatus::itemNotFound) return std::vector<StoredItem>{};
  auto* items = std::get_if<std::vector<platform::KeychainItem>>(&found.result);
  if (found.status != platform::KeychainStatus::success || items == nullptr)
    return std::unexpected(
        keychainFailure(what, keychainPath(global), witness.failure(), found.status));
  std::vector<StoredItem> stored;
  for (platform::KeychainItem& item : *items) {
    std::optional<PushDevice> device;
    if (item.data) device = PushDevice::fromJson(platform::textOf(*item.data));
    stored.push_back({std::move(item.account), std::move(device)});
  }
  return stored;
}

}  // namespace

KeyStoreChoice chosenStore(const GlobalOptions& global) {
  return keyStoreChoiceNamed(global.store).value_or(KeyStoreChoice::keychain);
}

DeviceStore::DeviceStore(const GlobalOptions& global) : DeviceStore(chosenStore(global), global) {}

DeviceStore::DeviceStore(KeyStoreChoice choice, const GlobalOptions& global)
    : choice_(choice), global_(global) {
  store_ = makeKeyStore({.choice = choice,
                         .accessGroup = accessGroup(global),
                         .keychainFile = keychainPath(global),
                         .onKeychainFailure = keychainWitness_.observer(),
                         .onSecretServiceFailure =
                             [kept = keyringProblem_](SecretServiceProblem problem) {
                               // An item that is no device record reads as nothing; the store is
                               // usable.
                               if (problem != SecretServiceProblem::malformedItem && !*kept)
                                 *kept = problem;
                             },
                         .prompting = global.unlock ? SecretServicePushKeyStore::Prompting::allowed
                                                    : SecretServicePushKeyStore::Prompting::never});
}

Result<std::vector<StoredItem>> DeviceStore::items(std::string_view what) const {
  if (choice_ == KeyStoreChoice::keychain) return keychainItems(global_, keychainWitness_, what);
  const auto& keyring = static_cast<const SecretServicePushKeyStore&>(*store_);
  std::vector<PushDevice> devices = keyring.everyDevice();
  if (*keyringProblem_)
    return std::unexpected(failure(what, platform::KeychainStatus::notAvailable));
  std::vector<StoredItem> stored;
  stored.reserve(devices.size());
  for (PushDevice& device : devices) {
    std::string account = device.origin;
    stored.push_back({std::move(account), std::move(device)});
  }
  return stored;
}

bool DeviceStore::failed() const noexcept {
  return choice_ == KeyStoreChoice::keychain ? keychainWitness_.failure().has_value()
                                             : keyringProblem_->has_value();
}

Failure DeviceStore::failure(std::string_view what, std::int32_t status) const {
  if (choice_ == KeyStoreChoice::keychain)
    return keychainFailure(what, keychainPath(global_), keychainWitness_.failure(), status);
  std::string message = std::string(what) + ": ";
  if (status == platform::KeychainStatus::notAvailable && *keyringProblem_)
    message += keyringWords(**keyringProblem_, global_.unlock);
  else if (status == platform::KeychainStatus::param)
    message += "the keyring refused it: it cannot take such a request";
  else
    message += "the keyring cannot be used: " +
               std::string(words(keyringProblem_->value_or(SecretServiceProblem::failed)));
  return {exitStatus::keychain, std::move(message)};
}

std::optional<std::string> DeviceStore::explanation() const {
  if (choice_ == KeyStoreChoice::keychain)
    return keychainExplanation(keychainPath(global_), keychainWitness_.failure());
  if (*keyringProblem_) return keyringWords(**keyringProblem_, global_.unlock);
  return std::nullopt;
}

std::string DeviceStore::place() const {
  if (choice_ == KeyStoreChoice::keychain) return "the keychain " + keychainPath(global_).string();
  return "the keyring";
}

}  // namespace norvo::cli
