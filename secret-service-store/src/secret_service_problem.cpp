#include "norvo/push/secret_service_key_store.hpp"

namespace norvo {

std::string_view name(SecretServiceProblem problem) noexcept {
  switch (problem) {
    case SecretServiceProblem::noLibrary:
      return "noLibrary";
    case SecretServiceProblem::noService:
      return "noService";
    case SecretServiceProblem::locked:
      return "locked";
    case SecretServiceProblem::malformedItem:
      return "malformedItem";
    case SecretServiceProblem::failed:
      return "failed";
  }
  return "failed";
}

std::string_view words(SecretServiceProblem problem) noexcept {
  switch (problem) {
    case SecretServiceProblem::noLibrary:
      return "libsecret (libsecret-1.so.0) cannot be loaded";
    case SecretServiceProblem::noService:
      return "no Secret Service on the session bus";
    case SecretServiceProblem::locked:
      return "the keyring is locked";
    case SecretServiceProblem::malformedItem:
      return "a keyring item of ours does not hold a device record";
    case SecretServiceProblem::failed:
      return "the Secret Service failed";
  }
  return "the Secret Service failed";
}

}  // namespace norvo
