// An application registers a device key, then opens a push payload as its extension does.

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "norvo/platform/crypto.hpp"
#include "norvo/platform/notifications.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/notification_content.hpp"
#include "norvo/push/payload.hpp"

namespace {

// What the extension hands the system: the opened content, or the placeholder and why.
void show(const char* what, const norvo::PushNotificationContent::Delivered& delivered) {
  std::printf("%s: \"%s\" / \"%s\", category \"%s\", %s\n", what, delivered.content.title.c_str(),
              delivered.content.body.c_str(), delivered.content.categoryIdentifier.c_str(),
              delivered.error ? ("left generic: " + std::string(name(*delivered.error))).c_str()
                              : "opened");
}

}  // namespace

int main() {
  using namespace norvo;
  const auto now = std::chrono::system_clock::now();

  // Registration: a fresh 256-bit key for this device, kept under the server's origin. The
  // keychain store (KeychainPushKeyStore) takes the same calls; the key goes to the server.
  const auto key = platform::SymmetricKey::random(32);
  if (!key) return 1;
  const platform::ByteView keyBytes = key->secretBytes();
  const PushDevice device{.id = "mac-1",
                          .keyID = "k1",
                          .key = platform::SecretBytes(keyBytes.begin(), keyBytes.end()),
                          .origin = "https://chat.example.com",
                          .token = "device-token"};
  const auto store = InMemoryPushKeyStore::make({});
  if (!store->save(device)) return 1;

  // A payload arrives, sealed by the server for this device (see server_seal.cpp).
  const PushMessage sent{.title = "Dana in #launch",
                         .body = "Ship it?",
                         .conversation = "c-42",
                         .kind = "message",
                         .origin = "https://chat.example.com",
                         .at = std::nullopt};
  const auto payload = PushPayload::seal(sent, device.keyID, device.symmetricKey());
  if (!payload) return 1;

  // The system shows the payload's clear alert and hands its JSON over as the user info.
  platform::NotificationContent content;
  content.title = "Norvo";
  content.body = "New activity";
  content.userInfo = boost::json::parse(*payload).as_object();
  const auto opened = PushNotificationContent::delivered(content, *store, now);
  show("registered key", opened);

  // The same payload on a device that registered another key stays generic.
  auto otherKey = platform::SymmetricKey::random(32);
  if (!otherKey) return 1;
  const platform::ByteView otherBytes = otherKey->secretBytes();
  PushDevice other = device;
  other.key = platform::SecretBytes(otherBytes.begin(), otherBytes.end());
  const auto otherStore = InMemoryPushKeyStore::make({other});
  show("another key", PushNotificationContent::delivered(content, *otherStore, now));
  return opened.error ? 1 : 0;
}
