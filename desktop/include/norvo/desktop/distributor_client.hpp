#pragma once

/// The push distributor as the connector sees it: which one is on the bus (followed as
/// distributors appear, vanish and restart), and registering with it through
/// org.unifiedpush.Distributor2, or the older Distributor1 when that is all it speaks.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/desktop/distributor_choice.hpp"

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace norvo::desktop {

/// What happened with the distributor, kept until the connector acts on it.
struct DistributorEvent {
  enum class Kind {
    found,       ///< `name` is the distributor now (also: the same one, restarted)
    gone,        ///< the distributor left the bus
    notChosen,   ///< none can be chosen: `problem` says why (`names`: the distributors seen)
    registered,  ///< the distributor took the registration `token` (through `version`)
    refused,     ///< the distributor refused the registration `token`, for `reason`
  };
  Kind kind = Kind::found;
  std::string name;
  DistributorChoiceProblem problem = DistributorChoiceProblem::none;
  std::vector<std::string> names;
  std::string token;
  std::string reason;  ///< as the distributor said it
  int version = 2;
};

/// Follows the distributors on a connection the caller dispatches: the owner changes of every
/// `org.unifiedpush.Distributor.*` name are watched, and the one distributor is chosen again
/// whenever its owner changes. Calls to it are never waited for: their answers, like the
/// owner changes, are only queued.
/// Thread safety: none; the thread that dispatches the connection is the one that pops.
class DistributorClient {
 public:
  static constexpr std::string_view path = "/org/unifiedpush/Distributor";
  /// How long a distributor has to answer Register.
  static constexpr std::chrono::seconds callTimeout{10};

  /// Watches `connection` (which must outlive the client) for distributors; `wanted` is the
  /// distributor's full bus name, or empty for the one there is. Throws nothing: a bus that
  /// refuses shows as no distributor.
  DistributorClient(sdbus::IConnection& connection, std::string wanted);
  ~DistributorClient();
  DistributorClient(const DistributorClient&) = delete;
  DistributorClient& operator=(const DistributorClient&) = delete;

  /// Looks at the bus now and chooses; reported as `found` or `notChosen`.
  void choose() { choose(/*afterGone=*/false); }

  /// The distributor's unique name on the bus; empty while there is none.
  const std::string& owner() const noexcept { return owner_; }
  /// The distributor's well-known name; empty while there is none.
  const std::string& name() const noexcept { return name_; }

  /// Asks the distributor to register `token` for the application `service` (its bus name).
  /// Nothing when there is no distributor.
  void registerToken(const std::string& service, const std::string& token,
                     const std::string& description);
  /// Tells the distributor that the registration `token` ends. Not waited for.
  void unregisterToken(const std::string& token);

  /// The oldest event, taken out; none when there is none.
  std::optional<DistributorEvent> pop();
  /// Whether no event waits.
  bool empty() const noexcept { return events_.empty(); }

 private:
  struct Bus;  // the bus objects, kept out of this header

  /// `afterGone`: the distributor just left, which was told; none left is no news then (it
  /// may be restarting), several are.
  void choose(bool afterGone);
  void onOwnerChanged(const std::string& busName, const std::string& newOwner);
  void registerV1(const std::string& service, const std::string& token,
                  const std::string& description, bool withDescription);
  void set(std::string name, std::string owner);

  sdbus::IConnection& connection_;
  std::string wanted_;
  std::unique_ptr<Bus> bus_;
  std::string name_;
  std::string owner_;
  /// The interface version the distributor answered Register through; 2 until it answers only
  /// the older one.
  int version_ = 2;
  std::deque<DistributorEvent> events_;
};

}  // namespace norvo::desktop
