#include "norvo/desktop/distributor_client.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <utility>

namespace norvo::desktop {
namespace {

constexpr const char* kDistributor2 = "org.unifiedpush.Distributor2";
constexpr const char* kDistributor1 = "org.unifiedpush.Distributor1";
constexpr const char* kDBus = "org.freedesktop.DBus";

using Dictionary = std::map<std::string, sdbus::Variant>;

std::string ownerRule() {
  return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
         "arg0namespace='org.unifiedpush.Distributor'";
}

// The distributor does not know the method or interface, or not with these arguments: it
// speaks another version. (A distributor that is gone or does not answer is another matter.)
bool speaksOtherVersion(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name != "org.freedesktop.DBus.Error.NoReply" &&
         name != "org.freedesktop.DBus.Error.Timeout" &&
         name != "org.freedesktop.DBus.Error.ServiceUnknown" &&
         name != "org.freedesktop.DBus.Error.NameHasNoOwner" &&
         name != "org.freedesktop.DBus.Error.Disconnected" &&
         name != "org.freedesktop.DBus.Error.NoMemory";
}

std::string text(const Dictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end() || !found->second.containsValueOfType<std::string>()) return {};
  return found->second.get<std::string>();
}

DistributorEvent makeEvent(DistributorEvent::Kind kind, std::string token = {},
                           std::string reason = {}, int version = 2) {
  DistributorEvent made;
  made.kind = kind;
  made.token = std::move(token);
  made.reason = std::move(reason);
  made.version = version;
  return made;
}

}  // namespace

struct DistributorClient::Bus {
  std::unique_ptr<sdbus::IProxy> bus;          ///< org.freedesktop.DBus
  std::unique_ptr<sdbus::IProxy> distributor;  ///< the distributor's object, at its owner
  sdbus::Slot ownerSignals;
};

DistributorClient::DistributorClient(sdbus::IConnection& connection, std::string wanted)
    : connection_(connection), wanted_(std::move(wanted)), bus_(std::make_unique<Bus>()) {
  try {
    bus_->bus = sdbus::createProxy(connection_, kDBus, "/org/freedesktop/DBus");
    bus_->ownerSignals = connection_.addMatch(ownerRule(), [this](sdbus::Message& message) {
      if (message.getSender() != kDBus) return;
      std::string busName, oldOwner, newOwner;
      try {
        message >> busName >> oldOwner >> newOwner;
      } catch (const sdbus::Error&) {
        return;
      }
      onOwnerChanged(busName, newOwner);
    });
  } catch (const sdbus::Error&) {
    // No watch: `choose` finds no distributor, and the connection's loss is told elsewhere.
  }
}

DistributorClient::~DistributorClient() = default;

void DistributorClient::choose(bool afterGone) {
  std::vector<std::string> names;
  try {
    bus_->bus->callMethod("ListNames").onInterface(kDBus).storeResultsTo(names);
  } catch (const sdbus::Error&) {
    names.clear();
  }
  auto chosen = chooseDistributor(names, wanted_);
  std::string owner;
  if (chosen) {
    try {
      bus_->bus->callMethod("GetNameOwner")
          .onInterface(kDBus)
          .withArguments(*chosen)
          .storeResultsTo(owner);
    } catch (const sdbus::Error&) {
      owner.clear();  // it left in between; its signal follows
    }
  }
  if (!chosen || owner.empty()) {
    const bool had = !owner_.empty();
    set({}, {});
    if (had) events_.push_back(makeEvent(DistributorEvent::Kind::gone));
    if (afterGone && (chosen || chosen.error() == DistributorChoiceProblem::none)) return;
    DistributorEvent notChosen = makeEvent(DistributorEvent::Kind::notChosen);
    notChosen.problem = chosen ? DistributorChoiceProblem::none : chosen.error();
    notChosen.names = distributorsAmong(names);
    events_.push_back(std::move(notChosen));
    return;
  }
  if (*chosen == name_ && owner == owner_) return;  // as it was
  set(*chosen, owner);
  DistributorEvent found = makeEvent(DistributorEvent::Kind::found);
  found.name = name_;
  events_.push_back(std::move(found));
}

void DistributorClient::onOwnerChanged(const std::string& busName, const std::string& newOwner) {
  if (!isDistributorName(busName)) return;
  if (!name_.empty() && busName != name_) return;  // another distributor: ours stays
  if (name_.empty() && !wanted_.empty() && busName != wanted_) return;
  const bool gone = busName == name_ && newOwner.empty();
  if (gone) {
    set({}, {});
    events_.push_back(makeEvent(DistributorEvent::Kind::gone));
  }
  // Whoever owns what now: chosen again from the bus itself, which also settles a choice
  // among several once only one is left.
  choose(gone);
}

void DistributorClient::set(std::string name, std::string owner) {
  name_ = std::move(name);
  owner_ = std::move(owner);
  version_ = 2;
  bus_->distributor.reset();
  if (owner_.empty()) return;
  try {
    // Calls go to the connection that owns the name now: another that takes it later is
    // another distributor, registered with anew.
    bus_->distributor = sdbus::createProxy(connection_, owner_, std::string(path));
  } catch (const sdbus::Error&) {
    bus_->distributor.reset();
  }
}

void DistributorClient::registerToken(const std::string& service, const std::string& token,
                                      const std::string& description) {
  if (!bus_->distributor) return;
  if (version_ == 1) {
    registerV1(service, token, description, /*withDescription=*/true);
    return;
  }
  Dictionary args;
  args.emplace("service", sdbus::Variant(service));
  args.emplace("token", sdbus::Variant(token));
  args.emplace("description", sdbus::Variant(description));
  const std::string owner = owner_;
  try {
    bus_->distributor->callMethodAsync("Register")
        .onInterface(kDistributor2)
        .withTimeout(callTimeout)
        .withArguments(args)
        .uponReplyInvoke([this, owner, service, token, description](const sdbus::Error* error,
                                                                    Dictionary result) {
          if (owner != owner_) return;  // a distributor since gone; the next one is asked anew
          if (error != nullptr && speaksOtherVersion(*error)) {
            version_ = 1;
            registerV1(service, token, description, /*withDescription=*/true);
            return;
          }
          if (error != nullptr) {
            events_.push_back(makeEvent(DistributorEvent::Kind::refused, token, "NO_ANSWER"));
            return;
          }
          if (text(result, "success") == "REGISTRATION_SUCCEEDED") {
            events_.push_back(makeEvent(DistributorEvent::Kind::registered, token, {}, 2));
            return;
          }
          events_.push_back(
              makeEvent(DistributorEvent::Kind::refused, token, text(result, "reason"), 2));
        });
  } catch (const sdbus::Error&) {
    events_.push_back(makeEvent(DistributorEvent::Kind::refused, token, "NO_ANSWER"));
  }
}

void DistributorClient::registerV1(const std::string& service, const std::string& token,
                                   const std::string& description, bool withDescription) {
  if (!bus_->distributor) return;
  const std::string owner = owner_;
  auto handle = [this, owner, service, token, description, withDescription](
                    const sdbus::Error* error, std::string result, std::string reason) {
    if (owner != owner_) return;
    // The first form of the older interface took no description.
    if (error != nullptr && withDescription && speaksOtherVersion(*error)) {
      registerV1(service, token, description, /*withDescription=*/false);
      return;
    }
    if (error != nullptr) {
      events_.push_back(makeEvent(DistributorEvent::Kind::refused, token, "NO_ANSWER"));
      return;
    }
    if (result == "NEW_ENDPOINT" || result == "REGISTRATION_SUCCEEDED") {
      events_.push_back(makeEvent(DistributorEvent::Kind::registered, token, {}, 1));
      return;
    }
    events_.push_back(makeEvent(DistributorEvent::Kind::refused, token, std::move(reason), 1));
  };
  try {
    if (withDescription)
      bus_->distributor->callMethodAsync("Register")
          .onInterface(kDistributor1)
          .withTimeout(callTimeout)
          .withArguments(service, token, description)
          .uponReplyInvoke(std::move(handle));
    else
      bus_->distributor->callMethodAsync("Register")
          .onInterface(kDistributor1)
          .withTimeout(callTimeout)
          .withArguments(service, token)
          .uponReplyInvoke(std::move(handle));
  } catch (const sdbus::Error&) {
    events_.push_back(makeEvent(DistributorEvent::Kind::refused, token, "NO_ANSWER"));
  }
}

void DistributorClient::unregisterToken(const std::string& token) {
  if (!bus_->distributor) return;
  try {
    if (version_ == 1) {
      bus_->distributor->callMethod("Unregister")
          .onInterface(kDistributor1)
          .withArguments(token)
          .dontExpectReply();
      return;
    }
    Dictionary args;
    args.emplace("token", sdbus::Variant(token));
    bus_->distributor->callMethod("Unregister")
        .onInterface(kDistributor2)
        .withArguments(args)
        .dontExpectReply();
  } catch (const sdbus::Error&) {
    // A distributor that is gone has no registration to end.
  }
}

std::optional<DistributorEvent> DistributorClient::pop() {
  if (events_.empty()) return std::nullopt;
  DistributorEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace norvo::desktop
