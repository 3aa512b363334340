#include "norvo/push/open_error.hpp"

#include <array>

namespace norvo {

std::optional<PushOpenError> pushOpenErrorFromName(std::string_view text) noexcept {
  static constexpr std::array kAll = {
      PushOpenError::notSealed, PushOpenError::unsupportedVersion,   PushOpenError::noKey,
      PushOpenError::malformed, PushOpenError::authenticationFailed, PushOpenError::originMismatch,
      PushOpenError::stale,
  };
  for (PushOpenError error : kAll)
    if (name(error) == text) return error;
  return std::nullopt;
}

}  // namespace norvo
