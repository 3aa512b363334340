#include "norvo/push/route.hpp"

#include <utility>

#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"

namespace norvo {

std::optional<PushRoute> PushRoute::make(const boost::json::object& userInfo,
                                         const PushKeyStoring& store,
                                         std::chrono::system_clock::time_point now) noexcept {
  try {
    const PushDecryptor decryptor(store);
    const auto envelope = PushEnvelope::parse(userInfo);
    if (!envelope) return std::nullopt;
    auto message = decryptor.open(*envelope, now);
    if (!message || !message->conversation) return std::nullopt;
    return PushRoute{std::move(message->origin), std::move(*message->conversation)};
  } catch (...) {  // allocation failure, or a store that threw: no route
    return std::nullopt;
  }
}

}  // namespace norvo
