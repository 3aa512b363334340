// device migrate: moves every device key from one store to the other (the keychain file and
// the desktop's keyring), so that a kill at any moment loses none.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "device_store.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/key_store_setting.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct MigrateOptions {
  std::string to;
};

KeyStoreChoice otherStore(KeyStoreChoice choice) {
  return choice == KeyStoreChoice::keychain ? KeyStoreChoice::secretService
                                            : KeyStoreChoice::keychain;
}

// "1 device", "3 devices".
std::string devicesCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

// One device, in the order that keeps it somewhere at every moment: copied into `target`,
// read back and compared, and only then removed from `source` (and that read back too). A
// kill before the removal leaves it in both stores, the same record; the next run finds it in
// the source again and finishes the move. A device the target already holds the same was
// copied by a run that was stopped: it is not written again. Gives whether it moved (false:
// it was left where it was, and why was said), or the failure that ends the run.
Result<bool> moveOne(const StoredItem& item, DeviceStore& source, DeviceStore& target) {
  if (!item.device) {
    static_cast<void>(printText("left " + item.account + ": its item in " + source.place() +
                                " holds no device record"));
    return false;
  }
  const PushDevice& device = *item.device;
  const std::string what = "cannot move the device of " + device.origin;

  const std::optional<PushDevice> there = target.keys().device(device.origin);
  if (target.failed())
    return std::unexpected(target.failure(what, platform::KeychainStatus::notAvailable));
  if (there && *there != device) {
    // Neither is overwritten: which of the two is the right one is the user's to say.
    static_cast<void>(printText("left " + device.origin + ": " + target.place() +
                                " already holds another device for it (id " + there->id +
                                "); remove one of the two, then run again"));
    return false;
  }
  if (!there)
    if (auto saved = target.keys().save(device); !saved)
      return std::unexpected(target.failure(what, saved.error().status));

  const std::optional<PushDevice> copied = target.keys().device(device.origin);
  if (!copied || *copied != device) {
    if (target.failed())
      return std::unexpected(target.failure(what, platform::KeychainStatus::notAvailable));
    return std::unexpected(
        Failure{exitStatus::keychain, what + ": it does not read back the same from " +
                                          target.place() + "; it stays in " + source.place()});
  }

  source.keys().remove(item.account);
  // Removing reports nothing, so whether the device is gone is read back.
  const bool stillThere = source.keys().device(item.account).has_value();
  const std::string copiedWords = what + ": it was copied to " + target.place() + ", but";
  if (source.failed())
    return std::unexpected(source.failure(copiedWords + " not removed from where it was",
                                          platform::KeychainStatus::notAvailable));
  if (stillThere)
    return std::unexpected(Failure{
        exitStatus::keychain,
        copiedWords + " it is still in " + source.place() + " (saved again by another process?)"});
  if (const int printed =
          printText("moved " + device.origin + " (id " + device.id + ", key " + device.keyID + ")");
      printed != exitStatus::ok)
    return std::unexpected(Failure{printed, "moved " + device.origin + ", but cannot say so"});
  return true;
}

int runMigrate(const MigrateOptions& options, const GlobalOptions& global) {
  const KeyStoreChoice to = keyStoreChoiceNamed(options.to).value_or(KeyStoreChoice::keychain);
  DeviceStore source(otherStore(to), global);
  DeviceStore target(to, global);

  auto items = source.items("cannot read the devices to move");
  if (!items) return report(items.error());
  if (items->empty()) return printText("no device to move: " + source.place() + " holds none");
  // Said before anything is written: a store that cannot take them is better known at once.
  if (auto reachable = target.items("cannot move the devices"); !reachable)
    return report(reachable.error());

  std::size_t moved = 0;
  std::size_t left = 0;
  for (const StoredItem& item : *items) {
    auto result = moveOne(item, source, target);
    if (!result) {
      Failure failure = std::move(result.error());
      failure.message += "; " + devicesCount(moved) + " moved before it; run again to finish";
      return report(failure);
    }
    ++(*result ? moved : left);
  }
  if (const int printed =
          printText(devicesCount(moved) + " moved from " + source.place() + " to " +
                    target.place() + (left > 0 ? "; " + std::to_string(left) + " left" : ""));
      printed != exitStatus::ok)
    return printed;
  if (left > 0)
    return report({exitStatus::keychain,
                   "device migrate: " + devicesCount(left) + " left in " + source.place()});
  return exitStatus::ok;
}

}  // namespace

Command setupDeviceMigrate(CLI::App& device, const GlobalOptions& global) {
  auto options = std::make_shared<MigrateOptions>();
  CLI::App* app = device.add_subcommand(
      "migrate",
      "Move every device to the store --to names from the other one: each is copied, read back "
      "and compared, and only then removed from where it was; print each one moved");
  app->add_option("--to", options->to,
                  "The store to move the devices into: secret-service (the desktop's keyring) or "
                  "keychain (the keychain file); the other store is the one they come from")
      ->required()
      ->check(CLI::IsMember({std::string(name(KeyStoreChoice::keychain)),
                             std::string(name(KeyStoreChoice::secretService))}));
  app->footer(helpFooter(
      "  norvo-push --unlock device migrate --to secret-service\n"
      "  moved https://chat.example.com (id mac-1, key k1)\n"
      "  1 device moved from the keychain ~/.local/share/norvo/keychain.db to the keyring\n"
      "Stopped at any point, it loses no device: each is in one store or both; run it again "
      "to finish.",
      {exitStatus::ok, exitStatus::usage, exitStatus::keychain, exitStatus::system}));
  return {app, [options, &global] { return runMigrate(*options, global); }};
}

}  // namespace norvo::cli
