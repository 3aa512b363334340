#include "norvo/desktop/registration_keeper.hpp"

#include <boost/url/parse.hpp>
#include <set>

#include "norvo/desktop/stored_devices.hpp"
#include "norvo/platform/secret_json.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The distributor's limits.
constexpr std::size_t kMaxEndpointLength = 1000;
constexpr std::size_t kMaxDescriptionLength = 100;

// The same device: a device removed and added again under its origin is another device.
bool belongs(const PushRegistration& registration, const PushDevice& device) {
  return registration.origin == device.origin && registration.deviceID == device.id;
}

}  // namespace

bool isEndpoint(std::string_view endpoint) noexcept {
  if (endpoint.empty() || endpoint.size() > kMaxEndpointLength) return false;
  const auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  return url->scheme() == "https" || url->scheme() == "http";
}

RegistrationKeeper::RegistrationKeeper(PushRegistrationStore& store, StoredDevices devices,
                                       DistributorClient& distributor, std::string service)
    : store_(store),
      devices_(std::move(devices)),
      distributor_(distributor),
      service_(std::move(service)) {}

void RegistrationKeeper::sync(PushRoad& road) {
  nextSync_ = Clock::now() + syncInterval;
  const auto devices = devices_();
  if (!devices) return;  // unreadable now: nothing is known to have gone
  const platform::Logger& log = road.logger();

  // Registrations whose device is gone (also those a stopped host left behind): ended.
  std::vector<PushRegistration> stored = store_.registrations();
  const auto hasDevice = [&](const PushRegistration& registration) {
    return std::any_of(devices->begin(), devices->end(),
                       [&](const PushDevice& d) { return belongs(registration, d); });
  };
  std::size_t ended = 0;
  for (const PushRegistration& registration : stored) {
    if (hasDevice(registration)) continue;
    distributor_.unregisterToken(registration.token);
    store_.remove(registration.origin);
    entries_.erase(registration.origin);
    road.tell(unsubscribedAnswer(registration.origin, registration.deviceID));
    ++ended;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (hasDevice(it->second.registration)) {
      ++it;
      continue;
    }
    // Kept here but no longer stored (removed by hand): ended all the same.
    distributor_.unregisterToken(it->second.registration.token);
    road.tell(unsubscribedAnswer(it->second.registration.origin, it->second.registration.deviceID));
    it = entries_.erase(it);
    ++ended;
  }
  if (ended > 0)
    log.log("push registrations ended for removed devices: %{public}d",
            {static_cast<std::int64_t>(ended)});

  // Devices without a registration here: the stored one, or a fresh one.
  std::size_t added = 0;
  for (const PushDevice& device : *devices) {
    const auto known = entries_.find(device.origin);
    if (known != entries_.end()) continue;
    std::optional<PushRegistration> registration;
    for (PushRegistration& s : stored)
      if (belongs(s, device)) registration = std::move(s);
    if (!registration) {
      registration = PushRegistration::create(device);
      if (!registration) {
        log.log(platform::LogLevel::error, "push registration not made: %{public}s",
                {"randomOrKeyFailure"});
        continue;
      }
      save(road, *registration);
    }
    Entry& entry = entries_.emplace(device.origin, Entry(std::move(*registration))).first->second;
    ++added;
    if (toldNotChosen_) {
      // No distributor to ask: the new device is told so, as the others were.
      road.tell(registrationFailedAnswer(entry.registration.origin, entry.registration.deviceID,
                                         *toldNotChosen_));
    }
    ask(entry);
  }
  // Refusals that may pass are asked again now and then.
  const auto now = Clock::now();
  for (auto& [origin, entry] : entries_)
    if (entry.standing == Standing::refused && entry.retryAt && now >= *entry.retryAt) ask(entry);
  if (added > 0 && synced_)
    log.log("push registrations for added devices: %{public}d", {static_cast<std::int64_t>(added)});
  synced_ = true;
}

void RegistrationKeeper::ask(Entry& entry) {
  if (distributor_.owner().empty()) return;
  entry.standing = Standing::asked;
  entry.retryAt.reset();
  distributor_.registerToken(service_, entry.registration.token, description(entry.registration));
}

void RegistrationKeeper::save(PushRoad& road, const PushRegistration& registration) {
  if (auto saved = store_.save(registration); !saved)
    road.logger().log(platform::LogLevel::error,
                      "push registration not saved: keychain status %{public}d",
                      {static_cast<std::int64_t>(saved.error().status)});
}

std::string RegistrationKeeper::description(const PushRegistration& registration) const {
  // What the distributor may show the user: whose pushes these are.
  std::string text = "Norvo notifications from " + registration.origin;
  if (text.size() <= kMaxDescriptionLength) return text;
  std::size_t cut = kMaxDescriptionLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  text.resize(cut);
  return text;
}

void RegistrationKeeper::distributorFound(PushRoad& road) {
  toldNotChosen_.reset();
  // Before the first read of the devices there are no entries yet: the count would say 0
  // while every device is about to be registered.
  road.logger().log("push distributor found: %{public}s", {distributor_.name()});
  for (auto& [origin, entry] : entries_) ask(entry);
}

void RegistrationKeeper::distributorGone() {
  for (auto& [origin, entry] : entries_) entry.standing = Standing::notAsked;
}

void RegistrationKeeper::distributorNotChosen(PushRoad& road, RegistrationRefusal refusal) {
  if (toldNotChosen_ == refusal) return;
  toldNotChosen_ = refusal;
  for (auto& [origin, entry] : entries_) {
    entry.standing = Standing::notAsked;
    road.tell(
        registrationFailedAnswer(entry.registration.origin, entry.registration.deviceID, refusal));
  }
}

void RegistrationKeeper::registered(PushRoad& road, std::string_view token) {
  Entry* entry = entryForToken(token);
  if (entry == nullptr) return;  // the device went meanwhile
  if (entry->standing != Standing::registered) road.logger().log("push registration made");
  entry->standing = Standing::registered;
  entry->told.reset();
}

void RegistrationKeeper::refused(PushRoad& road, std::string_view token, std::string_view reason) {
  Entry* entry = entryForToken(token);
  if (entry == nullptr) return;
  entry->standing = Standing::refused;
  const RegistrationRefusal refusal = refusalFromReason(reason);
  if (refusal == RegistrationRefusal::network || refusal == RegistrationRefusal::internalError)
    entry->retryAt = Clock::now() + retryInterval;
  if (entry->told == refusal) return;  // the same again: told already
  entry->told = refusal;
  road.logger().log(platform::LogLevel::error, "push registration refused: %{public}s; %{public}s",
                    {reasonName(refusal), words(refusal)});
  road.tell(
      registrationFailedAnswer(entry->registration.origin, entry->registration.deviceID, refusal));
}

void RegistrationKeeper::newEndpoint(PushRoad& road, std::string_view token,
                                     const std::string& endpoint) {
  Entry* entry = entryForToken(token);
  if (entry == nullptr) {
    road.logger().log("new endpoint ignored: %{public}s", {"unknownToken"});
    return;
  }
  if (!isEndpoint(endpoint)) {
    road.logger().log("new endpoint ignored: %{public}s", {"notAnEndpoint"});
    return;
  }
  entry->standing = Standing::registered;
  if (entry->registration.endpoint == endpoint) {
    // Told again at each registration: the application has it already.
    road.logger().log("endpoint unchanged");
    return;
  }
  entry->registration.endpoint = endpoint;
  save(road, entry->registration);
  road.logger().log("new endpoint");
  platform::WipingJsonMemory memory;
  if (auto answer = subscriptionAnswer(entry->registration, memory.storage())) road.tell(*answer);
}

void RegistrationKeeper::unregistered(PushRoad& road, std::string_view token) {
  Entry* entry = entryForToken(token);
  if (entry == nullptr) {
    // The end of a registration this host ended itself, confirmed.
    road.logger().log("unregistered: %{public}s", {"unknownToken"});
    return;
  }
  entry->standing = Standing::ended;
  entry->registration.endpoint.clear();
  save(road, entry->registration);
  road.logger().log("push registration ended by the distributor");
  road.tell(unsubscribedAnswer(entry->registration.origin, entry->registration.deviceID));
}

RegistrationKeeper::Entry* RegistrationKeeper::entryForToken(std::string_view token) {
  if (token.empty()) return nullptr;
  for (auto& [origin, entry] : entries_)
    if (entry.registration.token == token) return &entry;
  return nullptr;
}

const PushRegistration* RegistrationKeeper::forToken(std::string_view token) const {
  if (token.empty()) return nullptr;
  for (const auto& [origin, entry] : entries_)
    if (entry.registration.token == token) return &entry.registration;
  return nullptr;
}

}  // namespace norvo::desktop
