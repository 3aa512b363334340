#include "norvo/desktop/response.hpp"

#include <cstdint>

#include "norvo/push/action_request.hpp"
#include "norvo/push/response_json.hpp"
#include "norvo/push/route.hpp"

namespace norvo::desktop {
namespace {

// Why an envelope did not open: `reason`, unless the key store (keychain file or keyring)
// failed since `before`, when no key could be read and the envelope was never truly tried.
NoAnswer reasonOf(NoAnswer reason, const KeychainWatch* keychain, std::uint64_t before) {
  if (keychain == nullptr || keychain->failures() == before ||
      (!keychain->lastFailure() && !keychain->lastKeyringProblem()))
    return reason;
  return keychain->lastFailureIsBusy() ? NoAnswer::keychainBusy : NoAnswer::keychainUnusable;
}

std::uint64_t failuresSoFar(const KeychainWatch* keychain) {
  return keychain == nullptr ? 0 : keychain->failures();
}

std::expected<boost::json::object, NoAnswer> routeAnswer(const ShownNotification& shown,
                                                         const PushKeyStoring& store,
                                                         std::chrono::system_clock::time_point now,
                                                         const KeychainWatch* keychain) {
  const std::uint64_t before = failuresSoFar(keychain);
  const auto route = PushRoute::make(shown.userInfo, store, now);
  if (!route) return std::unexpected(reasonOf(NoAnswer::noRoute, keychain, before));
  return boost::json::object{{"route", toJson(*route)}};
}

std::expected<boost::json::object, NoAnswer> requestAnswer(
    const ShownNotification& shown, PushAction action, std::optional<std::string_view> words,
    const PushKeyStoring& store, std::chrono::system_clock::time_point now,
    const KeychainWatch* keychain) {
  const std::uint64_t before = failuresSoFar(keychain);
  const auto request = PushActionRequest::make(rawValue(action), shown.userInfo, words, store, now,
                                               /*writtenInApp=*/false);
  if (!request) return std::unexpected(reasonOf(NoAnswer::noActionRequest, keychain, before));
  return boost::json::object{{"actionRequest", toJson(*request)}};
}

}  // namespace

std::string_view name(NoAnswer reason) noexcept {
  switch (reason) {
    case NoAnswer::unknownAction:
      return "unknownAction";
    case NoAnswer::noReplyOffered:
      return "noReplyOffered";
    case NoAnswer::noActionRequest:
      return "noActionRequest";
    case NoAnswer::noRoute:
      return "noRoute";
    case NoAnswer::keychainBusy:
      return "keychainBusy";
    case NoAnswer::keychainUnusable:
      return "keychainUnusable";
  }
  return "unknown";
}

std::expected<boost::json::object, NoAnswer> answerAction(const ShownNotification& shown,
                                                          std::string_view key,
                                                          const PushKeyStoring& store,
                                                          std::chrono::system_clock::time_point now,
                                                          const KeychainWatch* keychain) {
  const auto offered = shown.responses.find(key);
  if (offered == shown.responses.end()) return std::unexpected(NoAnswer::unknownAction);
  switch (offered->second.kind) {
    case OfferedResponse::Kind::tap:
    case OfferedResponse::Kind::openConversation:
      return routeAnswer(shown, store, now, keychain);
    case OfferedResponse::Kind::action:
      if (!offered->second.action) return std::unexpected(NoAnswer::unknownAction);
      return requestAnswer(shown, *offered->second.action, std::nullopt, store, now, keychain);
  }
  return std::unexpected(NoAnswer::unknownAction);
}

std::expected<boost::json::object, NoAnswer> answerReply(const ShownNotification& shown,
                                                         std::string_view text,
                                                         const PushKeyStoring& store,
                                                         std::chrono::system_clock::time_point now,
                                                         const KeychainWatch* keychain) {
  if (!shown.inlineReplyAction) return std::unexpected(NoAnswer::noReplyOffered);
  return requestAnswer(shown, *shown.inlineReplyAction, text, store, now, keychain);
}

}  // namespace norvo::desktop
