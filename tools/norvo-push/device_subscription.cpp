// device subscription: the push subscription of a device's registration with the desktop's push
// distributor, in the form the application's server reads (and `send --subscription` takes).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "keychain_report.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/origin.hpp"
#include "norvo/push/push_registration.hpp"
#include "norvo/push/push_registration_store.hpp"
#include "norvo/support/json_read.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct SubscriptionOptions {
  std::string origin;
};

// Every registration item, read through the keychain itself: the store reads an unusable
// keychain as an empty one, and a person is told which it is.
Result<std::vector<PushRegistration>> storedRegistrations(const GlobalOptions& global,
                                                          const KeychainWitness& witness) {
  platform::KeychainQuery query;
  query.service = std::string(PushRegistrationStore::service);
  query.accessGroup = accessGroup(global);
  query.useDataProtectionKeychain = true;
  query.returnData = true;
  query.returnAttributes = true;
  query.matchLimit = platform::KeychainMatchLimit::all;
  const platform::Keychain keychain(keychainPath(global), platform::Keychain::defaultBusyTimeout,
                                    witness.observer());
  platform::KeychainCopyResult found = keychain.copyMatching(query);
  if (found.status == platform::KeychainStatus::itemNotFound)
    return std::vector<PushRegistration>{};
  const auto* items = std::get_if<std::vector<platform::KeychainItem>>(&found.result);
  if (found.status != platform::KeychainStatus::success || items == nullptr)
    return std::unexpected(keychainFailure("cannot look the registration up", keychainPath(global),
                                           witness.failure(), found.status));
  std::vector<PushRegistration> registrations;
  for (const platform::KeychainItem& item : *items) {
    if (!item.data) continue;
    auto registration = PushRegistration::fromJson(platform::textOf(*item.data));
    if (registration) registrations.push_back(std::move(*registration));
  }
  return registrations;
}

int runSubscription(const SubscriptionOptions& options, const GlobalOptions& global) {
  if (auto text = requireText("--origin", options.origin); !text) return report(text.error());
  const KeychainWitness witness;
  auto registrations = storedRegistrations(global, witness);
  if (!registrations) return report(registrations.error());

  // The newest, should the server's device have been saved under two spellings of its origin.
  const PushRegistration* found = nullptr;
  for (auto registration = registrations->rbegin(); registration != registrations->rend();
       ++registration)
    if (registration->origin == options.origin ||
        PushOrigin::same(registration->origin, options.origin)) {
      found = &*registration;
      break;
    }
  if (found == nullptr)
    return report({exitStatus::notFound,
                   "no push registration for origin " + options.origin +
                       " (norvo-notify --unifiedpush registers each device with the distributor)"});
  if (found->endpoint.empty())
    return report({exitStatus::notFound, "the push registration for origin " + options.origin +
                                             " has no endpoint yet (the distributor has not "
                                             "given one)"});
  const auto subscription = found->subscription();
  if (!subscription)
    return report({exitStatus::notFound, "the endpoint the distributor gave for origin " +
                                             options.origin +
                                             " is not a URL a server can post to"});

  // Printed from its own JSON text, so that it reads back exactly as `send` reads it; the auth
  // secret stays in wiped memory on the way.
  const platform::SecretText json = subscription->toJson();
  platform::WipingJsonMemory memory;
  const auto value = support::parseJson(json.reveal(), memory.storage());
  if (!value) return report({exitStatus::system, "cannot write the subscription"});
  return printJson(*value);
}

}  // namespace

Command setupDeviceSubscription(CLI::App& device, const GlobalOptions& global) {
  auto options = std::make_shared<SubscriptionOptions>();
  CLI::App* app = device.add_subcommand(
      "subscription",
      "Print the push subscription of the device's registration with the desktop's push "
      "distributor, for its server (what send --subscription reads)");
  app->add_option("--origin", options->origin, "Origin, in any spelling of the same server")
      ->required();
  app->footer(helpFooter(
      "  norvo-push device subscription --origin https://chat.example.com > device.json\n"
      "  {\"endpoint\":\"https://push.example.net/…\",\"keys\":{\"p256dh\":\"…\",\"auth\":\"…\"}}",
      {exitStatus::ok, exitStatus::notFound, exitStatus::usage, exitStatus::keychain,
       exitStatus::system}));
  return {app, [options, &global] { return runSubscription(*options, global); }};
}

}  // namespace norvo::cli
