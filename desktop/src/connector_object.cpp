#include "norvo/desktop/connector_object.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "norvo/desktop/message_opener.hpp"

namespace norvo::desktop {
namespace {

constexpr const char* kConnector2 = "org.unifiedpush.Connector2";
constexpr const char* kConnector1 = "org.unifiedpush.Connector1";

using Dictionary = std::map<std::string, sdbus::Variant>;

// A string field of a Connector2 dictionary; none when absent or of another type.
std::optional<std::string> text(const Dictionary& args, const std::string& key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->second.containsValueOfType<std::string>()) return std::nullopt;
  return found->second.get<std::string>();
}

// Only what tells the message apart from one too long is kept.
platform::Bytes bounded(const std::vector<std::uint8_t>& bytes) {
  const std::size_t keep = std::min(bytes.size(), maxMessageLength + 1);
  return platform::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
}

ConnectorCall makeCall(ConnectorCall::Kind kind, int version, std::string token = {}) {
  ConnectorCall made;
  made.kind = kind;
  made.version = version;
  made.token = std::move(token);
  return made;
}

}  // namespace

ConnectorObject::ConnectorObject(sdbus::IConnection& connection,
                                 std::function<bool(std::string_view)> check)
    : connection_(connection), isDistributor_(std::move(check)) {}

ConnectorObject::~ConnectorObject() {
  object_.reset();
  if (busName_.empty()) return;
  try {
    connection_.releaseName(busName_);
  } catch (const sdbus::Error&) {
    // The bus is gone, and the name with it.
  }
}

std::expected<std::unique_ptr<ConnectorObject>, std::string> ConnectorObject::serve(
    sdbus::IConnection& connection, const std::string& busName,
    std::function<bool(std::string_view sender)> isDistributor) {
  std::unique_ptr<ConnectorObject> self(new ConnectorObject(connection, std::move(isDistributor)));
  ConnectorObject* raw = self.get();
  try {
    self->object_ = sdbus::createObject(connection, std::string(path));
    sdbus::IObject& object = *self->object_;
    // Each handler reads its arguments, queues them and returns: the answer goes at once.
    object.registerMethod("Message")
        .onInterface(kConnector2)
        .withInputParamNames("args")
        .withOutputParamNames("res")
        .implementedAs([raw](const Dictionary& args) {
          ConnectorCall call = makeCall(ConnectorCall::Kind::message, 2);
          const auto token = text(args, "token");
          const auto body = args.find("message");
          // The message is raw bytes; a distributor that sends it as a string is read too.
          if (token && body != args.end() &&
              body->second.containsValueOfType<std::vector<std::uint8_t>>()) {
            call.token = *token;
            call.body = bounded(body->second.get<std::vector<std::uint8_t>>());
          } else if (token && body != args.end() &&
                     body->second.containsValueOfType<std::string>()) {
            call.token = *token;
            const std::string bytes = body->second.get<std::string>();
            call.body = bounded(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
          } else {
            call.malformed = true;
          }
          Dictionary answer;
          if (const auto id = text(args, "id"); id && !id->empty())
            answer.emplace("id", sdbus::Variant(*id));
          raw->keep(std::move(call));
          return answer;
        });
    object.registerMethod("NewEndpoint")
        .onInterface(kConnector2)
        .withInputParamNames("args")
        .implementedAs([raw](const Dictionary& args) {
          ConnectorCall call = makeCall(ConnectorCall::Kind::newEndpoint, 2);
          const auto token = text(args, "token");
          const auto endpoint = text(args, "endpoint");
          if (token && endpoint) {
            call.token = *token;
            call.endpoint = *endpoint;
          } else {
            call.malformed = true;
          }
          raw->keep(std::move(call));
        });
    object.registerMethod("Unregistered")
        .onInterface(kConnector2)
        .withInputParamNames("args")
        .implementedAs([raw](const Dictionary& args) {
          ConnectorCall call = makeCall(ConnectorCall::Kind::unregistered, 2);
          if (const auto token = text(args, "token"))
            call.token = *token;
          else
            call.malformed = true;
          raw->keep(std::move(call));
        });
    object.registerMethod("Message")
        .onInterface(kConnector1)
        .withInputParamNames("token", "message", "messageIdentifier")
        .implementedAs([raw](const std::string& token, const std::vector<std::uint8_t>& message,
                             const std::string& /*messageIdentifier*/) {
          ConnectorCall kept = makeCall(ConnectorCall::Kind::message, 1, token);
          kept.body = bounded(message);
          raw->keep(std::move(kept));
        });
    object.registerMethod("NewEndpoint")
        .onInterface(kConnector1)
        .withInputParamNames("token", "endpoint")
        .implementedAs([raw](const std::string& token, const std::string& endpoint) {
          ConnectorCall kept = makeCall(ConnectorCall::Kind::newEndpoint, 1, token);
          kept.endpoint = endpoint;
          raw->keep(std::move(kept));
        });
    object.registerMethod("Unregistered")
        .onInterface(kConnector1)
        .withInputParamNames("token")
        .implementedAs([raw](const std::string& token) {
          raw->keep(makeCall(ConnectorCall::Kind::unregistered, 1, token));
        });
    object.finishRegistration();
  } catch (const sdbus::Error& error) {
    return std::unexpected("cannot serve " + std::string(path) + ": " + error.getMessage());
  }
  // The object first, then the name: a call that the name brings finds the object there.
  try {
    connection.requestName(busName);
  } catch (const sdbus::Error& error) {
    return std::unexpected("cannot own the bus name " + busName +
                           " (another norvo-notify may own it): " + error.getMessage());
  }
  self->busName_ = busName;
  return self;
}

bool ConnectorObject::fromDistributor() const {
  const sdbus::Message* message = object_ ? object_->getCurrentlyProcessedMessage() : nullptr;
  if (message == nullptr || !isDistributor_) return false;
  return isDistributor_(message->getSender());
}

void ConnectorObject::keep(ConnectorCall call) {
  call.fromDistributor = fromDistributor();
  if (calls_.size() >= maxQueued) {
    ++overflowed_;
    return;
  }
  calls_.push_back(std::move(call));
}

std::optional<ConnectorCall> ConnectorObject::pop() {
  if (calls_.empty()) return std::nullopt;
  ConnectorCall call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

}  // namespace norvo::desktop
