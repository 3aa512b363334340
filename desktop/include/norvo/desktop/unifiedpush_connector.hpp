#pragma once

/// norvo-notify as an application of the desktop's push distributor: the connector object,
/// the distributor client and the registrations, put together as a source of pushes for the
/// host.

#include <memory>
#include <optional>
#include <string>

#include "norvo/desktop/connector_object.hpp"
#include "norvo/desktop/distributor_client.hpp"
#include "norvo/desktop/push_road.hpp"
#include "norvo/desktop/registration_keeper.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/push_registration_store.hpp"

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace norvo::desktop {

/// What the connector is told at start.
struct ConnectorSettings {
  static constexpr std::string_view defaultBusName = "com.norvolabs.norvo.Notify";
  std::string busName = std::string(defaultBusName);  ///< the application's bus name
  std::string distributor;  ///< the distributor's full bus name; empty: the one there is
};

/// Receives pushes through the distributor. Each distributor call is answered at once and
/// queued; `serve`, from the host's loop, acts on the queue: endpoints are kept and told,
/// messages opened and handed down the host's road, or dropped with their reason.
/// Thread safety: none; the host's one thread owns it. It lives on `connection`, which must
/// outlive it.
class UnifiedPushConnector final : public PushSource {
 public:
  /// Serves the connector object and takes the bus name. The error is one line for the user.
  static std::expected<std::unique_ptr<UnifiedPushConnector>, std::string> start(
      sdbus::IConnection& connection, ConnectorSettings settings,
      std::optional<std::string> accessGroup, const std::filesystem::path& keychainFile,
      platform::KeychainFailureObserver onFailure, std::chrono::milliseconds busyTimeout,
      StoredDevices devices);

  /// Now while calls or events wait (they may have come while the extension worked on a
  /// push, with nothing left on the bus to wake the host); else the next look at the devices.
  std::chrono::steady_clock::time_point due() const override;
  void serve(PushRoad& road) override;

 private:
  UnifiedPushConnector(sdbus::IConnection& connection, ConnectorSettings settings,
                       std::optional<std::string> accessGroup,
                       const std::filesystem::path& keychainFile,
                       platform::KeychainFailureObserver onFailure,
                       std::chrono::milliseconds busyTimeout, StoredDevices devices);
  void handle(PushRoad& road, DistributorEvent& event);
  void handle(PushRoad& road, ConnectorCall& call);

  ConnectorSettings settings_;
  PushRegistrationStore store_;
  DistributorClient distributor_;
  RegistrationKeeper keeper_;
  std::unique_ptr<ConnectorObject> object_;  ///< set by `start`
  bool started_ = false;
};

}  // namespace norvo::desktop
