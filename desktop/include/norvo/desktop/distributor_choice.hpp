#pragma once

/// Which push distributor the connector registers with: the shape of a bus name, and the one
/// distributor among the names on the bus.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::desktop {

/// Every distributor's bus name starts so; what follows names the distributor.
inline constexpr std::string_view distributorNamePrefix = "org.unifiedpush.Distributor.";

/// Whether `name` is a well-known bus name: two or more dot-separated elements of
/// [A-Za-z0-9_-], none empty or starting with a digit, at most 255 characters, not starting
/// with ':' (a unique name belongs to one connection and passes away with it).
bool isWellKnownBusName(std::string_view name) noexcept;

/// Whether `name` is a distributor's bus name: a well-known name that starts with
/// `distributorNamePrefix` and names a distributor after it.
bool isDistributorName(std::string_view name) noexcept;

/// Why no distributor could be chosen.
enum class DistributorChoiceProblem {
  none,     ///< no distributor is on the bus (or not the one asked for)
  several,  ///< more than one, and none was asked for
};

/// The case name, for logs and answer lines: "none", "several".
std::string_view name(DistributorChoiceProblem problem) noexcept;

/// The distributor to use among the bus's `names` (any names; only distributors count):
/// `wanted` when it is given and on the bus, else the one distributor there is.
std::expected<std::string, DistributorChoiceProblem> chooseDistributor(
    const std::vector<std::string>& names, std::string_view wanted);

/// The distributors among `names`, in the order given.
std::vector<std::string> distributorsAmong(const std::vector<std::string>& names);

}  // namespace norvo::desktop
