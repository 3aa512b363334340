#include "norvo/desktop/response.hpp"

#include "norvo/push/action_request.hpp"
#include "norvo/push/response_json.hpp"
#include "norvo/push/route.hpp"

namespace norvo::desktop {
namespace {

std::expected<boost::json::object, NoAnswer> routeAnswer(
    const ShownNotification& shown, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) {
  const auto route = PushRoute::make(shown.userInfo, store, now);
  if (!route) return std::unexpected(NoAnswer::noRoute);
  return boost::json::object{{"route", toJson(*route)}};
}

std::expected<boost::json::object, NoAnswer> requestAnswer(
    const ShownNotification& shown, PushAction action, std::optional<std::string_view> words,
    const PushKeyStoring& store, std::chrono::system_clock::time_point now) {
  const auto request = PushActionRequest::make(rawValue(action), shown.userInfo, words, store, now,
                                               /*writtenInApp=*/false);
  if (!request) return std::unexpected(NoAnswer::noActionRequest);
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
  }
  return "unknown";
}

std::expected<boost::json::object, NoAnswer> answerAction(
    const ShownNotification& shown, std::string_view key, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) {
  const auto offered = shown.responses.find(key);
  if (offered == shown.responses.end()) return std::unexpected(NoAnswer::unknownAction);
  switch (offered->second.kind) {
    case OfferedResponse::Kind::tap:
    case OfferedResponse::Kind::openConversation:
      return routeAnswer(shown, store, now);
    case OfferedResponse::Kind::action:
      if (!offered->second.action) return std::unexpected(NoAnswer::unknownAction);
      return requestAnswer(shown, *offered->second.action, std::nullopt, store, now);
  }
  return std::unexpected(NoAnswer::unknownAction);
}

std::expected<boost::json::object, NoAnswer> answerReply(
    const ShownNotification& shown, std::string_view text, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) {
  if (!shown.inlineReplyAction) return std::unexpected(NoAnswer::noReplyOffered);
  return requestAnswer(shown, *shown.inlineReplyAction, text, store, now);
}

}  // namespace norvo::desktop
