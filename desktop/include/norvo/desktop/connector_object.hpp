#pragma once

/// The application's connector object on the session bus: it owns the application's bus name
/// and serves /org/unifiedpush/Connector, through which the push distributor hands over
/// endpoints and messages (org.unifiedpush.Connector2 and the older Connector1).

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvo/platform/bytes.hpp"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace norvo::desktop {

/// One call of the distributor, as it came, kept until the connector's owner acts on it.
struct ConnectorCall {
  enum class Kind {
    message,       ///< a push for `token`: `body`
    newEndpoint,   ///< the registration `token` is reached at `endpoint`
    unregistered,  ///< the registration `token` has ended (or its end is confirmed)
  };
  Kind kind = Kind::message;
  int version = 2;  ///< the interface it came through: Connector2 or Connector1
  /// Whether the caller is the distributor the connector registers with. A call from anyone
  /// else is kept only to be counted: nobody else speaks for the distributor.
  bool fromDistributor = false;
  std::string token;
  std::string endpoint;
  /// The message as posted; of a message longer than the distributor may send, only the first
  /// bytes past that length are kept, enough to tell it was too long.
  platform::Bytes body;
  /// A call whose arguments miss a field or have the wrong type: ignored, and counted.
  bool malformed = false;
};

/// Serves the connector interfaces on a connection the caller dispatches; every call is
/// answered at once (the distributor does not wait) and only queued: nothing is acted on
/// inside the bus library's dispatch.
/// Thread safety: none; the thread that dispatches the connection is the one that pops.
class ConnectorObject {
 public:
  static constexpr std::string_view path = "/org/unifiedpush/Connector";
  /// Calls kept before the owner acts on them; beyond it a call is counted in `overflowed`.
  static constexpr std::size_t maxQueued = 1024;

  /// Serves the object on `connection` (which must outlive it) and takes `busName`.
  /// `isDistributor` says whether a caller (its unique bus name) is the distributor. The
  /// error is one line: the name is taken by another process, or the bus refused.
  static std::expected<std::unique_ptr<ConnectorObject>, std::string> serve(
      sdbus::IConnection& connection, const std::string& busName,
      std::function<bool(std::string_view sender)> isDistributor);

  ~ConnectorObject();
  ConnectorObject(const ConnectorObject&) = delete;
  ConnectorObject& operator=(const ConnectorObject&) = delete;

  /// The oldest call, taken out; none when there is none.
  std::optional<ConnectorCall> pop();
  /// Whether no call waits.
  bool empty() const noexcept { return calls_.empty() && overflowed_ == 0; }
  /// Calls dropped because the queue was full, since the last ask; reset by asking.
  std::size_t takeOverflowed() noexcept { return std::exchange(overflowed_, 0); }

 private:
  ConnectorObject(sdbus::IConnection& connection, std::function<bool(std::string_view)> check);
  void keep(ConnectorCall call);
  bool fromDistributor() const;

  sdbus::IConnection& connection_;
  std::function<bool(std::string_view)> isDistributor_;
  std::unique_ptr<sdbus::IObject> object_;
  std::string busName_;
  std::deque<ConnectorCall> calls_;
  std::size_t overflowed_ = 0;
};

}  // namespace norvo::desktop
