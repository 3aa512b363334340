#pragma once

/// The key store in the desktop's keyring, reached through the Secret Service on the session
/// bus.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/push/key_store.hpp"

namespace norvo {

/// Why the keyring could not be used.
enum class SecretServiceProblem {
  noLibrary,      ///< libsecret cannot be loaded
  noService,      ///< "no Secret Service on the session bus"
  locked,         ///< "the keyring is locked"
  malformedItem,  ///< an item of our schema whose secret is not a device record
  failed,         ///< any other failure of the service
};

/// The problem's case name, for logs (`noService`).
std::string_view name(SecretServiceProblem problem) noexcept;
/// The problem in words, for people ("the keyring is locked").
std::string_view words(SecretServiceProblem problem) noexcept;

/// Told why, each time the keyring cannot be used or holds an unreadable item.
using SecretServiceFailureObserver = std::function<void(SecretServiceProblem)>;

namespace detail {
class SecretServiceSession;
}

/// One item per origin in the keyring's default collection, found by the attributes
/// `xdg:schema` (`schemaName`), `service` (the keychain store's service), `access-group`
/// ("" for none) and `account` (the origin); the secret is the device's stored JSON form
/// (`application/json`), labelled "Norvo device key for <origin>". Attributes hold nothing
/// secret. libsecret is loaded when the first store is made, not linked: a program that never
/// makes one never maps it. Nothing is cached between calls, so what one process saves the
/// next read in another process sees. Reads never fail: no library, no service, a locked
/// collection and a malformed item all read as nothing, and `onFailure` is told which.
/// With `Prompting::never` no call ever asks the user anything: a locked collection stays
/// locked. Nothing is logged.
/// Thread safety: operations may be called from any thread; each holds the connection's lock.
class SecretServicePushKeyStore final : public PushKeyStoring {
 public:
  static constexpr std::string_view schemaName = "com.norvolabs.norvo.PushDevice";

  /// Whether the store may ask the user to unlock the keyring. never: the extension and the
  /// host, which have no window to answer; allowed: the tool with `--unlock`.
  enum class Prompting { never, allowed };

  /// A store of the devices of `accessGroup` (none or "" is the empty group). Connects to the
  /// service lazily, on the first operation, and again after a failed attempt.
  explicit SecretServicePushKeyStore(std::optional<std::string> accessGroup,
                                     SecretServiceFailureObserver onFailure = {},
                                     Prompting prompting = Prompting::never);
  ~SecretServicePushKeyStore() override;
  SecretServicePushKeyStore(const SecretServicePushKeyStore&) = delete;
  SecretServicePushKeyStore& operator=(const SecretServicePushKeyStore&) = delete;

  /// The device stored under exactly this origin.
  std::optional<PushDevice> device(std::string_view origin) const override;
  /// Every device with this key identifier, ordered by origin (byte order).
  std::vector<PushDevice> devices(std::string_view keyID) const override;
  /// Every device of the access group, ordered by origin (byte order): what the tool lists
  /// and moves. Reads as `devices` does: an unusable keyring reads as none, and says why.
  std::vector<PushDevice> everyDevice() const;
  /// Replaces the item of the device's origin, or creates it, and deletes any older item of
  /// that origin beside it (another program's, or one that two writers at once left on a
  /// service that does not replace atomically). Fails with
  /// `platform::KeychainStatus::notAvailable` when the keyring cannot be used (no library,
  /// no service, locked; a keyring without a default collection counts as locked, since
  /// making one would ask for a password), `param` when the device has no JSON form.
  std::expected<void, PushKeyStoreError> save(const PushDevice& device) override;
  /// Deletes the item of this origin, if any; answers nothing (`onFailure` is told why it
  /// could not).
  void remove(std::string_view origin) override;

 private:
  void tell(SecretServiceProblem problem) const;

  std::string accessGroup_;
  SecretServiceFailureObserver onFailure_;
  std::unique_ptr<detail::SecretServiceSession> session_;
};

}  // namespace norvo
