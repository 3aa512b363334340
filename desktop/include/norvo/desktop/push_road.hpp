#pragma once

/// The host's road as the connector uses it: a push that arrived by itself goes the way of an
/// input line, a push dropped on the way is counted as one not shown, and what the connector
/// has to say goes out as an answer line.

#include <boost/json/object.hpp>
#include <chrono>
#include <string_view>

#include "norvo/platform/log.hpp"
#include "norvo/platform/secret_text.hpp"

namespace norvo::desktop {

/// Implemented by the host. Called only from the host's loop, never inside the bus library's
/// dispatch, never while the extension works on a push.
class PushRoad {
 public:
  virtual ~PushRoad() = default;
  /// The payload line (without its break) goes down the same road as an input line: the
  /// extension, its limits, the notification server. The line is wiped.
  virtual void deliver(platform::SecretText& line) = 0;
  /// A push that is not shown, for `reason` (a case name); logged and counted.
  virtual void drop(std::string_view reason) = 0;
  /// An answer line, to standard output or the response command like the other answers.
  virtual void tell(const boost::json::object& answer) = 0;
  /// The host's log.
  virtual const platform::Logger& logger() const = 0;
};

/// Pushes that arrive other than on the host's input. The host asks it, at the top of its
/// loop, to do what is due.
class PushSource {
 public:
  virtual ~PushSource() = default;
  /// When `serve` is due next, on the steady clock; max when only the bus wakes it.
  virtual std::chrono::steady_clock::time_point due() const = 0;
  /// Acts on what the bus brought and what is due (registrations, messages).
  virtual void serve(PushRoad& road) = 0;
};

}  // namespace norvo::desktop
