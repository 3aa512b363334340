#include "norvo/desktop/notification_server.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <vector>

namespace norvo::desktop {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that takes longer than this to answer a call is treated as not answering.
constexpr std::chrono::seconds kCallTimeout{5};

std::string serverSignalRule() {
  return "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/"
         "Notifications',interface='org.freedesktop.Notifications'";
}

std::string ownerSignalRule() {
  return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
         "arg0='org.freedesktop.Notifications'";
}

bool isMissingName(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

struct NotificationServer::State {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
  std::unique_ptr<sdbus::IProxy> bus;
  sdbus::Slot serverSignals;
  sdbus::Slot ownerSignals;
  ServerEvents events;
  std::string owner;  ///< unique name of the server; empty when none
  std::optional<ServerCapabilities> capabilities;
  /// The connection is gone for good; asking the bus library about it again would only throw.
  mutable bool lost = false;
  std::optional<std::chrono::steady_clock::time_point> lastStartRequest;

  /// After a call failed: whether the bus itself still answers. An error a server sends back
  /// cannot pass for a lost connection this way.
  bool stillConnected() {
    if (lost) return false;
    try {
      std::string id;
      bus->callMethod("GetId")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(kCallTimeout)
          .storeResultsTo(id);
      return true;
    } catch (const sdbus::Error&) {
      lost = true;
      return false;
    }
  }

  std::optional<sdbus::IConnection::PollData> pollData() const noexcept {
    if (lost) return std::nullopt;
    try {
      return connection->getEventLoopPollData();
    } catch (const sdbus::Error&) {
      lost = true;
      return std::nullopt;
    }
  }

  void setOwner(std::string newOwner) {
    if (newOwner == owner) return;
    owner = std::move(newOwner);
    capabilities.reset();  // another server, other capabilities
    if (events.ownerChanged) events.ownerChanged(!owner.empty());
  }

  void refreshOwner() {
    std::string current;
    try {
      bus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(kCallTimeout)
          .withArguments(std::string(busName))
          .storeResultsTo(current);
    } catch (const sdbus::Error&) {
      current.clear();
    }
    setOwner(std::move(current));
  }

  void onServerSignal(sdbus::Message& message) {
    // Only the current owner of the name speaks for the server.
    if (owner.empty() || message.getSender() != owner) return;
    const std::string member = message.getMemberName();
    const bool closed = member == "NotificationClosed";
    if (!closed && member != "ActionInvoked" && member != "NotificationReplied") return;
    std::uint32_t id = 0;
    std::string text;
    std::uint32_t reason = 0;
    // Arguments of other types, or too few, are the sender's fault, not the connection's:
    // the error must not unwind through the bus library, which would end the connection.
    try {
      if (closed)
        message >> id >> reason;
      else
        message >> id >> text;
    } catch (const sdbus::Error&) {
      if (events.malformedSignal) events.malformedSignal();
      return;
    }
    if (!message) {  // the arguments ran out
      if (events.malformedSignal) events.malformedSignal();
      return;
    }
    if (closed) {
      if (events.notificationClosed) events.notificationClosed(id);
    } else if (member == "ActionInvoked") {
      if (events.actionInvoked) events.actionInvoked(id, std::move(text));
    } else if (events.notificationReplied) {
      events.notificationReplied(id, std::move(text));
    }
  }

  void onOwnerSignal(sdbus::Message& message) {
    if (message.getSender() != "org.freedesktop.DBus") return;
    std::string name;
    std::string oldOwner;
    std::string newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name == busName) setOwner(std::move(newOwner));
  }
};

NotificationServer::NotificationServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

NotificationServer::~NotificationServer() = default;

std::expected<std::unique_ptr<NotificationServer>, std::string> NotificationServer::connect(
    const std::string& address, ServerEvents events) {
  try {
    auto state = std::make_unique<State>();
    state->connection = sdbus::createSessionBusConnectionWithAddress(address);
    state->events = std::move(events);
    state->proxy = sdbus::createProxy(*state->connection, std::string(busName), kPath);
    state->bus =
        sdbus::createProxy(*state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    State* raw = state.get();
    state->serverSignals = state->connection->addMatch(
        serverSignalRule(), [raw](sdbus::Message& message) { raw->onServerSignal(message); });
    state->ownerSignals = state->connection->addMatch(
        ownerSignalRule(), [raw](sdbus::Message& message) { raw->onOwnerSignal(message); });
    // Subscribed first, then asked: an owner change in between is not missed.
    state->refreshOwner();
    return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(state)));
  } catch (const sdbus::Error& error) {
    return std::unexpected("cannot connect to the session bus: " + error.getMessage());
  }
}

int NotificationServer::fd() const noexcept {
  const auto poll = state_->pollData();
  return poll ? poll->fd : -1;
}

short NotificationServer::events() const noexcept {
  const auto poll = state_->pollData();
  return poll ? poll->events : short{0};
}

std::chrono::steady_clock::time_point NotificationServer::deadline() const noexcept {
  const auto now = std::chrono::steady_clock::now();
  const auto poll = state_->pollData();
  if (!poll) return now;  // lost: `process` says so
  const auto relative = poll->getRelativeTimeout();
  if (!relative) return std::chrono::steady_clock::time_point::max();
  return now + *relative;
}

sdbus::IConnection& NotificationServer::connection() noexcept { return *state_->connection; }

bool NotificationServer::present() const noexcept { return !state_->owner.empty(); }

bool NotificationServer::process() {
  if (state_->lost) return false;
  try {
    while (state_->connection->processPendingRequest()) {
    }
    return true;
  } catch (const sdbus::Error&) {
    state_->lost = true;
    return false;
  }
}

std::optional<ServerCapabilities> NotificationServer::capabilities() {
  if (state_->capabilities) return state_->capabilities;
  try {
    std::vector<std::string> list;
    state_->proxy->callMethod("GetCapabilities")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(list);
    // A server started by this very call owns the name now; learn who it is.
    if (state_->owner.empty()) state_->refreshOwner();
    state_->capabilities = ServerCapabilities::fromList(list);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  return state_->capabilities;
}

std::expected<std::uint32_t, NotifyFailure> NotificationServer::notify(
    const DesktopNotification& notification) {
  if (state_->lost) return std::unexpected(NotifyFailure::busLost);
  std::vector<std::string> actions;
  actions.reserve(notification.actions.size() * 2);
  for (const auto& [key, label] : notification.actions) {
    actions.push_back(key);
    actions.push_back(label);
  }
  std::map<std::string, sdbus::Variant> hints;
  hints.emplace("urgency", sdbus::Variant(notification.urgency));
  hints.emplace("category", sdbus::Variant(std::string(DesktopNotification::hintCategory)));
  hints.emplace("desktop-entry", sdbus::Variant(std::string(DesktopNotification::desktopEntry)));
  if (notification.sound) hints.emplace("sound-name", sdbus::Variant(*notification.sound));
  if (notification.replyPlaceholder)
    hints.emplace("x-kde-reply-placeholder-text", sdbus::Variant(*notification.replyPlaceholder));
  if (notification.replySubmitTitle)
    hints.emplace("x-kde-reply-submit-button-text", sdbus::Variant(*notification.replySubmitTitle));
  try {
    std::uint32_t id = 0;
    state_->proxy->callMethod("Notify")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .withArguments(std::string(DesktopNotification::appName), std::uint32_t{0}, std::string(),
                       notification.summary, notification.body, actions, hints, std::int32_t{-1})
        .storeResultsTo(id);
    return id;
  } catch (const sdbus::Error& error) {
    if (isMissingName(error)) return std::unexpected(NotifyFailure::noServer);
    if (!state_->stillConnected()) return std::unexpected(NotifyFailure::busLost);
    return std::unexpected(NotifyFailure::refused);
  }
}

void NotificationServer::close(std::uint32_t id) {
  if (state_->lost) return;
  try {
    state_->proxy->callMethod("CloseNotification")
        .onInterface(kInterface)
        .withArguments(id)
        .dontExpectReply();
  } catch (const sdbus::Error&) {
    // Lost connections are reported by `process`; nothing else here is worth reporting.
  }
}

void NotificationServer::requestStart() {
  const auto now = std::chrono::steady_clock::now();
  if (state_->lost || present()) return;
  if (state_->lastStartRequest && now - *state_->lastStartRequest < startInterval) return;
  state_->lastStartRequest = now;
  try {
    // Not waited for: the bus reports the started server's name like any other owner's.
    state_->bus->callMethod("StartServiceByName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(busName), std::uint32_t{0})
        .dontExpectReply();
  } catch (const sdbus::Error&) {
    // As with `close`: a lost connection is reported by `process`; the next push asks again.
  }
}

}  // namespace norvo::desktop
