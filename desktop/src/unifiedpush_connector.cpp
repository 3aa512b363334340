#include "norvo/desktop/unifiedpush_connector.hpp"

#include "norvo/desktop/message_opener.hpp"

namespace norvo::desktop {

UnifiedPushConnector::UnifiedPushConnector(sdbus::IConnection& connection,
                                           ConnectorSettings settings,
                                           std::optional<std::string> accessGroup,
                                           const std::filesystem::path& keychainFile,
                                           platform::KeychainFailureObserver onFailure,
                                           std::chrono::milliseconds busyTimeout,
                                           StoredDevices devices)
    : settings_(std::move(settings)),
      store_(std::move(accessGroup), keychainFile, std::move(onFailure), busyTimeout),
      distributor_(connection, settings_.distributor),
      keeper_(store_, std::move(devices), distributor_, settings_.busName) {}

std::expected<std::unique_ptr<UnifiedPushConnector>, std::string> UnifiedPushConnector::start(
    sdbus::IConnection& connection, ConnectorSettings settings,
    std::optional<std::string> accessGroup, const std::filesystem::path& keychainFile,
    platform::KeychainFailureObserver onFailure, std::chrono::milliseconds busyTimeout,
    StoredDevices devices) {
  std::unique_ptr<UnifiedPushConnector> self(new UnifiedPushConnector(
      connection, std::move(settings), std::move(accessGroup), keychainFile, std::move(onFailure),
      busyTimeout, std::move(devices)));
  const DistributorClient& distributor = self->distributor_;
  // Only the distributor's own connection speaks for it; a call from anyone else is counted
  // and ignored.
  auto object = ConnectorObject::serve(
      connection, self->settings_.busName, [&distributor](std::string_view sender) {
        return !distributor.owner().empty() && sender == distributor.owner();
      });
  if (!object) return std::unexpected(object.error());
  self->object_ = std::move(*object);
  // Chosen now, before the bus hands over the call that may have started this host: that call
  // is checked against the distributor found here.
  self->distributor_.choose();
  return self;
}

std::chrono::steady_clock::time_point UnifiedPushConnector::due() const {
  if (!started_ || !object_->empty() || !distributor_.empty()) return {};
  return keeper_.due();
}

void UnifiedPushConnector::serve(PushRoad& road) {
  // The distributor first: the devices found below are registered with the one there is,
  // and the calls after them find every device's registration.
  while (auto event = distributor_.pop()) handle(road, *event);
  if (!started_ || std::chrono::steady_clock::now() >= keeper_.due()) {
    started_ = true;
    keeper_.sync(road);
  }
  while (auto call = object_->pop()) handle(road, *call);
  for (std::size_t n = object_->takeOverflowed(); n > 0; --n) road.drop("tooManyQueued");
}

void UnifiedPushConnector::handle(PushRoad& road, DistributorEvent& event) {
  using Kind = DistributorEvent::Kind;
  const platform::Logger& log = road.logger();
  switch (event.kind) {
    case Kind::found:
      keeper_.distributorFound(road);
      return;
    case Kind::gone:
      log.log("push distributor gone; registering again when it is back");
      keeper_.distributorGone();
      return;
    case Kind::notChosen: {
      std::string names;
      for (const std::string& n : event.names) names += (names.empty() ? "" : ", ") + n;
      if (event.problem == DistributorChoiceProblem::several) {
        log.log(platform::LogLevel::error,
                "several push distributors on the session bus (%{public}s); choose one with "
                "--distributor",
                {names});
        keeper_.distributorNotChosen(road, RegistrationRefusal::severalDistributors);
      } else if (!settings_.distributor.empty()) {
        log.log(platform::LogLevel::error,
                "push distributor %{public}s is not on the session bus; registering once it "
                "starts",
                {settings_.distributor});
        keeper_.distributorNotChosen(road, RegistrationRefusal::noDistributor);
      } else {
        log.log(platform::LogLevel::error,
                "no push distributor on the session bus (no org.unifiedpush.Distributor.* "
                "name); registering once one starts");
        keeper_.distributorNotChosen(road, RegistrationRefusal::noDistributor);
      }
      return;
    }
    case Kind::registered:
      keeper_.registered(road, event.token);
      return;
    case Kind::refused:
      keeper_.refused(road, event.token, event.reason);
      return;
  }
}

void UnifiedPushConnector::handle(PushRoad& road, ConnectorCall& call) {
  using Kind = ConnectorCall::Kind;
  const platform::Logger& log = road.logger();
  if (!call.fromDistributor || call.malformed) {
    const std::string_view why = call.fromDistributor ? "malformedCall" : "notFromDistributor";
    if (call.kind == Kind::message)
      road.drop(why);
    else
      log.log("distributor call ignored: %{public}s", {why});
    return;
  }
  switch (call.kind) {
    case Kind::newEndpoint:
      keeper_.newEndpoint(road, call.token, call.endpoint);
      return;
    case Kind::unregistered:
      keeper_.unregistered(road, call.token);
      return;
    case Kind::message:
      break;
  }
  auto line = openMessage(keeper_.forToken(call.token), call.body);
  if (!line) {
    road.drop(line.error().name());
    return;
  }
  road.deliver(*line);
}

}  // namespace norvo::desktop
