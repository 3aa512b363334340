#pragma once

/// Responses whose answer waits for the keychain: kept, in order, and tried again until the
/// keychain can be used or their patience runs out.

#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>

#include "norvo/desktop/response.hpp"
#include "norvo/desktop/server_event_queue.hpp"
#include "norvo/desktop/shown_notifications.hpp"

namespace norvo::desktop {

/// An answer is made by reopening the sealed envelope with a device key from the keychain.
/// While another process holds the keychain's lock (or the keychain cannot be used for a
/// while), a response is not dropped: it waits here with what it responds to, and is tried
/// again every `interval` for up to `patience`, then given up with the keychain's reason.
/// Responses are answered in the order they came: one that comes while others wait, waits
/// behind them.
/// Thread safety: none; the host's one thread owns it.
class AnswerRetries {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::expected<boost::json::object, NoAnswer>;

  static constexpr std::chrono::seconds patience{60};
  static constexpr std::chrono::milliseconds interval{500};

  /// One response and what it responds to (kept even if the server closes the notification
  /// meanwhile). The words a user typed are forgotten when it goes.
  struct Pending {
    ServerEvent event;
    ShownNotification shown;
    Clock::time_point givesUpAt;
    bool tried = false;

    Pending(ServerEvent response, ShownNotification respondedTo, Clock::time_point until)
        : event(std::move(response)), shown(std::move(respondedTo)), givesUpAt(until) {}
    Pending(Pending&&) = default;
    Pending& operator=(Pending&&) = default;
    ~Pending();
  };

  /// Keeps `event`, a response to `shown`, from `now` on.
  void add(ServerEvent event, ShownNotification shown, Clock::time_point now);

  bool empty() const noexcept { return pending_.empty(); }
  /// When the first waiting response is to be tried again; max when none waits.
  Clock::time_point due() const noexcept;

  /// Tries the responses in order with `make`, each outcome to `done`, up to the first that
  /// finds the keychain still busy or unusable with patience left (it waits, and so do those
  /// behind it). Responses tried before are tried again only once `due()` has come. `last`:
  /// the host ends, so each gets one try and its outcome, whatever it is.
  void answer(Clock::time_point now, bool last, const std::function<Answer(const Pending&)>& make,
              const std::function<void(const Pending&, const Answer&)>& done);

 private:
  std::deque<Pending> pending_;
  Clock::time_point due_{};
};

}  // namespace norvo::desktop
