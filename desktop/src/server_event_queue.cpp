#include "norvo/desktop/server_event_queue.hpp"

namespace norvo::desktop {

ServerEvents ServerEventQueue::handlers() {
  using Kind = ServerEvent::Kind;
  ServerEvents handlers;
  handlers.actionInvoked = [this](std::uint32_t id, std::string key) {
    events_.push_back({Kind::action, id, std::move(key)});
  };
  handlers.notificationReplied = [this](std::uint32_t id, std::string text) {
    events_.push_back({Kind::reply, id, std::move(text)});
  };
  handlers.notificationClosed = [this](std::uint32_t id) {
    events_.push_back({Kind::closed, id, {}});
  };
  handlers.ownerChanged = [this](bool present) {
    events_.push_back({present ? Kind::serverFound : Kind::serverGone, 0, {}});
  };
  handlers.malformedSignal = [this] { events_.push_back({Kind::malformed, 0, {}}); };
  return handlers;
}

std::optional<ServerEvent> ServerEventQueue::pop() {
  if (events_.empty()) return std::nullopt;
  ServerEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void ServerEventQueue::truncate(std::size_t count) {
  if (count < events_.size())
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(count), events_.end());
}

}  // namespace norvo::desktop
