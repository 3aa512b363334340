#pragma once

// The store of device keys a command works on, as --store chooses it (the keychain file, or
// the desktop's keyring through the Secret Service), and what the tool tells a person when it
// cannot be used. The store's own interface answers a status or nothing; the cause reaches
// the tool beside it, through the store's failure observer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain_report.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/key_store_setting.hpp"
#include "norvo/push/secret_service_key_store.hpp"
#include "support.hpp"

namespace norvo::cli {

/// One item of the device-key service (and of the access group, when there is one): its
/// account, and the device it holds (none when it does not read as one).
struct StoredItem {
  std::string account;
  std::optional<PushDevice> device;
};

/// The store the global options name (--store, --keychain, --access-group, --unlock), with
/// the first cause of failure it met. Not shared between threads.
class DeviceStore {
 public:
  /// The store --store chooses.
  explicit DeviceStore(const GlobalOptions& global);
  /// The store `choice` names, with the other global options.
  DeviceStore(KeyStoreChoice choice, const GlobalOptions& global);

  KeyStoreChoice choice() const noexcept { return choice_; }
  /// The store itself.
  PushKeyStoring& keys() noexcept { return *store_; }
  const PushKeyStoring& keys() const noexcept { return *store_; }

  /// Every item, in the order of their accounts; a failure that says why when the store
  /// cannot be used (an unusable store would otherwise read as an empty one). `what` is what
  /// the command could not do ("cannot list the devices").
  Result<std::vector<StoredItem>> items(std::string_view what) const;

  /// Whether the store met a failure since it was made (a keyring item that is no device
  /// record is none: it reads as nothing, as unreadable data in the keychain file does).
  bool failed() const noexcept;

  /// The failure of a command that could not `what`, the store having answered `status`:
  /// "<what>: the keychain <file> cannot be used: ...", or "<what>: the keyring cannot be
  /// used: the keyring is locked; ...".
  Failure failure(std::string_view what, std::int32_t status) const;

  /// What `open --explain` tells when the store could not be used or holds nothing because
  /// it is not there; none when it was read.
  std::optional<std::string> explanation() const;

  /// The store in words: "the keychain <file>", "the keyring".
  std::string place() const;

 private:
  KeyStoreChoice choice_;
  GlobalOptions global_;
  KeychainWitness keychainWitness_;
  /// The first problem the keyring told; shared with the store's observer.
  std::shared_ptr<std::optional<SecretServiceProblem>> keyringProblem_ =
      std::make_shared<std::optional<SecretServiceProblem>>();
  std::unique_ptr<PushKeyStoring> store_;
};

/// The choice --store names (the parser admits only the two names).
KeyStoreChoice chosenStore(const GlobalOptions& global);

}  // namespace norvo::cli
