#pragma once

/// The desktop's notification server (org.freedesktop.Notifications) on the session bus:
/// capabilities, Notify, and the signals that report what the user did.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/desktop/desktop_notification.hpp"

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace norvo::desktop {

/// What the server reported. Each is accepted only from the bus name that owns
/// org.freedesktop.Notifications at that moment; anything else on the bus is ignored.
struct ServerEvents {
  std::function<void(std::uint32_t id, std::string key)> actionInvoked;
  std::function<void(std::uint32_t id, std::string text)> notificationReplied;
  std::function<void(std::uint32_t id)> notificationClosed;
  /// The server went away (false) or a server took the name (true).
  std::function<void(bool present)> ownerChanged;
  /// The server sent one of the signals above without the arguments it carries; the signal
  /// is otherwise ignored.
  std::function<void()> malformedSignal;
};

/// Why a Notify call did not show the notification.
enum class NotifyFailure {
  noServer,  ///< nobody owns org.freedesktop.Notifications
  refused,   ///< the server answered with an error, or not in time
  busLost,   ///< the connection to the bus is lost
};

/// One connection to the session bus, driven by the caller's poll loop: nothing runs on a
/// thread of its own, and events are reported from `process` only.
/// Thread safety: none; one thread owns it.
class NotificationServer {
 public:
  static constexpr std::string_view busName = "org.freedesktop.Notifications";

  /// Connects to the bus at `address` (the session bus address) and subscribes to the
  /// server's signals. The error is one line saying what failed.
  static std::expected<std::unique_ptr<NotificationServer>, std::string> connect(
      const std::string& address, ServerEvents events);

  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  /// The bus connection's descriptor and events to poll for, and when `process` is due.
  /// Once the connection is lost: no descriptor (-1), no events, and `process` due now, so
  /// that the caller learns of the loss from it.
  int fd() const noexcept;
  short events() const noexcept;
  std::chrono::steady_clock::time_point deadline() const noexcept;

  /// Handles whatever the bus has for us; events are reported from here. False when the
  /// connection to the bus is lost, and from then on.
  bool process();

  /// The connection itself, for the other objects the host keeps on the bus (the push
  /// distributor's connector): `process` dispatches them with the rest, and they must be gone
  /// before the server is.
  sdbus::IConnection& connection() noexcept;

  /// Whether a server owns the name now.
  bool present() const noexcept;

  /// The server's capabilities, asked once per server: cached until the owner changes.
  /// None when no server answers.
  std::optional<ServerCapabilities> capabilities();

  /// Shows `notification`; the server's id for it.
  std::expected<std::uint32_t, NotifyFailure> notify(const DesktopNotification& notification);

  /// Takes notification `id` off the screen. Nothing waits for the server's answer: a
  /// notification it already closed is no error worth knowing of.
  void close(std::uint32_t id);

  /// Asks the bus to start the server by activation, when no one owns the name and the bus
  /// knows how to start one. At most once per `startInterval`; the server, once up, is
  /// reported through `ServerEvents::ownerChanged`.
  void requestStart();
  static constexpr std::chrono::seconds startInterval{5};

 private:
  struct State;  // the bus objects, kept out of this header
  explicit NotificationServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace norvo::desktop
