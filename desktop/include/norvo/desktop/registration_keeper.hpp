#pragma once

/// Keeps one registration with the push distributor for each device in the keychain: a device
/// added while the host runs is registered, a device removed is unregistered, and what the
/// distributor says of each (its endpoint, its end, a refusal) is kept and told.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/desktop/distributor_client.hpp"
#include "norvo/desktop/push_answers.hpp"
#include "norvo/desktop/push_road.hpp"
#include "norvo/desktop/stored_devices.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/push_registration_store.hpp"

namespace norvo::desktop {

/// The registrations of the devices in the keychain, and where each stands with the
/// distributor. The store keeps them across runs; this keeps them in step with the devices
/// (`sync`, every `syncInterval`) and with the distributor (the `on...` calls).
/// Thread safety: none; the host's one thread owns it.
class RegistrationKeeper {
 public:
  /// How often the devices are read for ones added or removed.
  static constexpr std::chrono::seconds syncInterval{2};
  /// How long after a refusal for want of network (or an internal error) a registration is
  /// asked for again.
  static constexpr std::chrono::seconds retryInterval{30};

  /// `service` is the application's bus name, handed to the distributor with each token.
  /// `devices` reads the devices of the chosen key store.
  RegistrationKeeper(PushRegistrationStore& store, StoredDevices devices,
                     DistributorClient& distributor, std::string service);

  /// Reads the devices and registrations: a device without a registration gets one (made
  /// here, saved, registered when there is a distributor); a registration whose device is
  /// gone is ended and forgotten. Nothing changes while the keychain cannot be read.
  void sync(PushRoad& road);
  /// When `sync` is next due.
  std::chrono::steady_clock::time_point due() const noexcept { return nextSync_; }

  /// A distributor is there (a new one, or the same restarted): every registration is made
  /// with it.
  void distributorFound(PushRoad& road);
  /// The distributor left: nothing is registered until one is found.
  void distributorGone();
  /// No distributor can be chosen: each device is told once, until one is found.
  void distributorNotChosen(PushRoad& road, RegistrationRefusal refusal);

  void registered(PushRoad& road, std::string_view token);
  void refused(PushRoad& road, std::string_view token, std::string_view reason);
  void newEndpoint(PushRoad& road, std::string_view token, const std::string& endpoint);
  void unregistered(PushRoad& road, std::string_view token);

  /// The registration with this token; none when no device has it.
  const PushRegistration* forToken(std::string_view token) const;

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  enum class Standing { notAsked, asked, registered, refused, ended };
  struct Entry {
    explicit Entry(PushRegistration made) : registration(std::move(made)) {}
    PushRegistration registration;
    Standing standing = Standing::notAsked;
    /// The refusal last told, so that a refusal asked again is told once.
    std::optional<RegistrationRefusal> told;
    /// When a refusal that may pass (network, internal error) is asked again.
    std::optional<std::chrono::steady_clock::time_point> retryAt;
  };

  Entry* entryForToken(std::string_view token);
  void ask(Entry& entry);
  void save(PushRoad& road, const PushRegistration& registration);
  std::string description(const PushRegistration& registration) const;

  PushRegistrationStore& store_;
  StoredDevices devices_;
  DistributorClient& distributor_;
  std::string service_;
  std::map<std::string, Entry, std::less<>> entries_;  ///< by origin
  std::optional<RegistrationRefusal> toldNotChosen_;
  bool synced_ = false;
  std::chrono::steady_clock::time_point nextSync_{};
};

/// Whether `endpoint` is what a distributor may hand over: an absolute http or https URL with a
/// host, at most 1000 bytes.
bool isEndpoint(std::string_view endpoint) noexcept;

}  // namespace norvo::desktop
