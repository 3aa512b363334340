#pragma once

/// Why a notification cannot be opened: the one error of the opening road.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace norvo {

/// The closed set of reasons, in this order; the position is the hash.
enum class PushOpenError {
  notSealed,
  unsupportedVersion,
  noKey,
  malformed,
  authenticationFailed,
  originMismatch,
  stale,
};

/// The case name, exactly as spelled above: the error's only textual form.
constexpr std::string_view name(PushOpenError error) noexcept {
  switch (error) {
    case PushOpenError::notSealed:
      return "notSealed";
    case PushOpenError::unsupportedVersion:
      return "unsupportedVersion";
    case PushOpenError::noKey:
      return "noKey";
    case PushOpenError::malformed:
      return "malformed";
    case PushOpenError::authenticationFailed:
      return "authenticationFailed";
    case PushOpenError::originMismatch:
      return "originMismatch";
    case PushOpenError::stale:
      return "stale";
  }
  return "malformed";
}

/// The error whose case name is `text`, or none; exact and case-sensitive.
std::optional<PushOpenError> pushOpenErrorFromName(std::string_view text) noexcept;

}  // namespace norvo

template <>
struct std::hash<norvo::PushOpenError> {
  std::size_t operator()(norvo::PushOpenError error) const noexcept {
    return std::hash<std::size_t>{}(static_cast<std::size_t>(error));
  }
};
