// device add | list | show | remove: the device keys the main application registers.
// (device subscription is in device_subscription.cpp.)

#include "norvo/push/device.hpp"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "device_store.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/origin.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct AddOptions {
  std::string origin;
  std::string keyID;
  std::string keyFile;
  std::string id;
  std::string token;
  bool generate = false;
};

struct ListOptions {
  std::string keyID;
  CLI::Option* keyIDOption = nullptr;
  bool showKey = false;
};

struct ShowOptions {
  std::string origin;
  bool showKey = false;
};

struct RemoveOptions {
  std::string origin;
};

// The device as shown to a person: the key only when asked for by --show-key. With the key,
// the caller gives wiping `storage`, and the key's text is written there in place.
boost::json::object deviceJson(const PushDevice& device, bool showKey,
                               boost::json::storage_ptr storage = {}) {
  boost::json::object object(std::move(storage));
  object.reserve(5);
  object.emplace("id", device.id);
  object.emplace("keyID", device.keyID);
  if (showKey) {
    boost::json::string& key = object["key"].emplace_string();
    key.resize(platform::base64EncodedLength(device.key.size()));
    platform::base64EncodeTo(device.key, key.data());
  }
  object.emplace("origin", device.origin);
  object.emplace("token", device.token);
  return object;
}

// A registration identifier when none is given: a random (version 4) UUID.
Result<std::string> randomRegistrationID() {
  auto uuid = platform::randomUuid(platform::HexCase::lower);
  if (!uuid) return std::unexpected(Failure{exitStatus::system, "the random generator failed"});
  return std::move(*uuid);
}

// The key for `device add`: a new one written to the key file, or the one read from it.
Result<platform::SecretBytes> deviceKey(const AddOptions& options) {
  if (!options.generate) return readAesKeyFile(options.keyFile);
  auto key = platform::SymmetricKey::random(32);
  if (!key) return std::unexpected(Failure{exitStatus::system, "the random generator failed"});
  if (auto written = writeNewKeyFile(options.keyFile, key->secretBytes()); !written)
    return std::unexpected(written.error());
  const platform::ByteView bytes = key->secretBytes();
  return platform::SecretBytes(bytes.begin(), bytes.end());
}

// Whether an item's account is the server `origin` names, however either is spelt: the same
// test that decides whether a device's key speaks for a message's server.
bool sameServer(std::string_view account, std::string_view origin) {
  return account == origin || PushOrigin::same(account, origin);
}

// Two adds for one origin at once may both find no item and both create it; the later
// creation finds it taken. The item exists then, so the save is made again and its update
// wins: every add either stands or is replaced by a later one.
std::expected<void, PushKeyStoreError> saveReplacingRaces(PushKeyStoring& store,
                                                          const PushDevice& device) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto saved = store.save(device);
    if (saved || saved.error().status != platform::KeychainStatus::duplicateItem ||
        attempt == kAttempts)
      return saved;
  }
}

int runAdd(const AddOptions& options, const GlobalOptions& global) {
  // A device whose origin has no canonical form could never open a notification.
  if (!canonicalOrigin(options.origin))
    return report(
        {exitStatus::usage, "--origin \"" + options.origin +
                                "\" is not a server URL such as https://chat.example.com"});
  if (options.keyID.empty()) return report({exitStatus::usage, "--key-id must not be empty"});
  for (const auto& [option, value] :
       {std::pair<std::string_view, const std::string&>{"--origin", options.origin},
        {"--key-id", options.keyID},
        {"--id", options.id},
        {"--token", options.token}})
    if (auto text = requireText(option, value); !text) return report(text.error());
  if (options.generate && options.keyFile == kStandardInputKeyFile)
    return report(
        {exitStatus::usage, "--generate writes a new key file; - (standard input) is not one"});

  DeviceStore store(global);
  constexpr std::string_view kWhat = "cannot save the device";
  // The devices of this server under other spellings of its origin, which this one replaces.
  auto before = store.items(kWhat);
  if (!before) return report(before.error());

  std::string id = options.id;
  if (id.empty()) {
    auto random = randomRegistrationID();
    if (!random) return report(random.error());
    id = std::move(*random);
  }
  auto key = deviceKey(options);
  if (!key) return report(key.error());

  const PushDevice device{std::move(id), options.keyID, std::move(*key), options.origin,
                          options.token};
  if (auto saved = saveReplacingRaces(store.keys(), device); !saved) {
    // A generated key that no device holds is of no use to anyone: do not leave it behind.
    if (options.generate) ::unlink(options.keyFile.c_str());
    return report(store.failure(kWhat, saved.error().status));
  }
  bool replaced = false;
  for (const StoredItem& item : *before) {
    if (item.account != device.origin && sameServer(item.account, device.origin)) {
      store.keys().remove(item.account);
      replaced = true;
    }
  }
  if (replaced) {
    auto after = store.items("saved the device, but cannot remove the one it replaces");
    if (!after) return report(after.error());
    for (const StoredItem& item : *after)
      if (item.account != device.origin && sameServer(item.account, device.origin))
        return report(
            store.failure("saved the device, but cannot remove the one saved under " + item.account,
                          platform::KeychainStatus::notAvailable));
  }
  return printJson(deviceJson(device, /*showKey=*/false));
}

int runList(const ListOptions& options, const GlobalOptions& global) {
  const DeviceStore store(global);
  auto items = store.items("cannot list the devices");
  if (!items) return report(items.error());
  platform::WipingJsonMemory memory;  // the keys, with --show-key
  boost::json::value devices(boost::json::array_kind, memory.storage());
  for (const StoredItem& item : *items) {
    if (!item.device) continue;  // an item the store could not read either
    if (options.keyIDOption->count() > 0 && item.device->keyID != options.keyID) continue;
    devices.get_array().push_back(deviceJson(*item.device, options.showKey, memory.storage()));
  }
  return printJson(devices);
}

int runShow(const ShowOptions& options, const GlobalOptions& global) {
  const DeviceStore store(global);
  auto items = store.items("cannot look the device up");
  if (!items) return report(items.error());
  // The newest, should two spellings of the origin have been saved at once.
  platform::WipingJsonMemory memory;  // the key, with --show-key
  for (auto item = items->rbegin(); item != items->rend(); ++item)
    if (item->device && sameServer(item->account, options.origin))
      return printJson(deviceJson(*item->device, options.showKey, memory.storage()));
  return report({exitStatus::notFound, "no device for origin " + options.origin});
}

int runRemove(const RemoveOptions& options, const GlobalOptions& global) {
  DeviceStore store(global);
  constexpr std::string_view kWhat = "cannot remove the device";
  auto items = store.items(kWhat);
  if (!items) return report(items.error());
  for (const StoredItem& item : *items)
    if (sameServer(item.account, options.origin)) store.keys().remove(item.account);

  // Removing reports nothing, so whether the device is gone is read back.
  auto after = store.items(kWhat);
  if (!after) return report(after.error());
  for (const StoredItem& item : *after) {
    if (!sameServer(item.account, options.origin)) continue;
    if (store.failed()) return report(store.failure(kWhat, platform::KeychainStatus::notAvailable));
    return report({exitStatus::keychain, std::string(kWhat) + ": it is still in " + store.place() +
                                             " (saved again by another process?)"});
  }
  return exitStatus::ok;
}

}  // namespace

std::vector<Command> setupDevice(CLI::App& parent, const GlobalOptions& global) {
  CLI::App* device = parent.add_subcommand(
      "device",
      "Register, list, show, remove and migrate device keys; print a device's push subscription");
  device->require_subcommand(1);
  device->footer(
      helpFooter("  norvo-push device add --origin https://chat.example.com --key-id k1 "
                 "--generate --key-file k1.key",
                 kEveryExitStatus));

  auto add = std::make_shared<AddOptions>();
  CLI::App* addApp = device->add_subcommand(
      "add",
      "Save a device key under its origin, replacing the server's device under any spelling of "
      "its origin; print the device");
  addApp->add_option("--origin", add->origin, "Server URL the device is registered with")
      ->required();
  addApp->add_option("--key-id", add->keyID, "Identifier that envelopes name the key by")
      ->required();
  addApp
      ->add_option("--key-file", add->keyFile,
                   "File holding the key as standard base64 (mode 0600), or - for standard "
                   "input; with --generate, the new file to write it to")
      ->required();
  addApp->add_option("--id", add->id, "Registration identifier (default: a random UUID)");
  addApp->add_option("--token", add->token, "Token kept with the registration (default: empty)");
  addApp->add_flag("--generate", add->generate,
                   "Make a random 256-bit key and write it to --key-file, which must not exist");
  addApp->footer(helpFooter(
      "  norvo-push device add --origin https://chat.example.com --key-id k1 \\\n"
      "      --generate --key-file k1.key\n"
      "  {\"id\":\"…\",\"keyID\":\"k1\",\"origin\":\"https://chat.example.com\",\"token\":\"\"}",
      {exitStatus::ok, exitStatus::usage, exitStatus::keychain, exitStatus::system}));

  auto list = std::make_shared<ListOptions>();
  CLI::App* listApp = device->add_subcommand("list", "Print the saved devices as a JSON array");
  list->keyIDOption =
      listApp->add_option("--key-id", list->keyID, "Only devices with this key identifier");
  listApp->add_flag("--show-key", list->showKey, "Include each key (base64) in the output");
  listApp->footer(
      helpFooter("  norvo-push device list --key-id k1",
                 {exitStatus::ok, exitStatus::usage, exitStatus::keychain, exitStatus::system}));

  auto show = std::make_shared<ShowOptions>();
  CLI::App* showApp = device->add_subcommand("show", "Print the device saved under an origin");
  showApp->add_option("ORIGIN", show->origin, "Origin, in any spelling of the same server")
      ->required();
  showApp->add_flag("--show-key", show->showKey, "Include the key (base64) in the output");
  showApp->footer(helpFooter("  norvo-push device show https://chat.example.com",
                             {exitStatus::ok, exitStatus::notFound, exitStatus::usage,
                              exitStatus::keychain, exitStatus::system}));

  auto remove = std::make_shared<RemoveOptions>();
  CLI::App* removeApp =
      device->add_subcommand("remove", "Delete the device saved under an origin, if any");
  removeApp->add_option("ORIGIN", remove->origin, "Origin, in any spelling of the same server")
      ->required();
  removeApp->footer(
      helpFooter("  norvo-push device remove https://chat.example.com",
                 {exitStatus::ok, exitStatus::usage, exitStatus::keychain, exitStatus::system}));

  return {
      {addApp, [add, &global] { return runAdd(*add, global); }},
      {listApp, [list, &global] { return runList(*list, global); }},
      {showApp, [show, &global] { return runShow(*show, global); }},
      {removeApp, [remove, &global] { return runRemove(*remove, global); }},
      setupDeviceSubscription(*device, global),
      setupDeviceMigrate(*device, global),
  };
}

}  // namespace norvo::cli
