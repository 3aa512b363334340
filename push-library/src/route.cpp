#include "norvo/push/route.hpp"

#include <utility>

#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"

namespace norvo {

std::string_view name(PushRouteRefusal::Reason reason) noexcept {
  switch (reason) {
    case PushRouteRefusal::Reason::notOpened:
      return "notOpened";
    case PushRouteRefusal::Reason::noConversation:
      return "noConversation";
    case PushRouteRefusal::Reason::failed:
      return "failed";
  }
  return "failed";
}

std::optional<PushRoute> PushRoute::make(const boost::json::object& userInfo,
                                         const PushKeyStoring& store,
                                         std::chrono::system_clock::time_point now) noexcept {
  auto route = makeWithReason(userInfo, store, now);
  if (!route) return std::nullopt;
  return std::move(*route);
}

std::expected<PushRoute, PushRouteRefusal> PushRoute::makeWithReason(
    const boost::json::object& userInfo, const PushKeyStoring& store,
    std::chrono::system_clock::time_point now) noexcept {
  using Reason = PushRouteRefusal::Reason;
  try {
    const PushDecryptor decryptor(store);
    const auto envelope = PushEnvelope::parse(userInfo);
    if (!envelope)
      return std::unexpected(PushRouteRefusal{Reason::notOpened, PushOpenError::notSealed});
    auto message = decryptor.open(*envelope, now);
    if (!message) return std::unexpected(PushRouteRefusal{Reason::notOpened, message.error()});
    if (!message->conversation) return std::unexpected(PushRouteRefusal{Reason::noConversation});
    return PushRoute{std::move(message->origin), std::move(*message->conversation)};
  } catch (...) {  // allocation failure, or a store that threw: no route
    return std::unexpected(PushRouteRefusal{Reason::failed});
  }
}

}  // namespace norvo
