// route: where a tap on a delivered notification leads.

#include "norvo/push/route.hpp"

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "commands.hpp"
#include "norvo/push/response_json.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct RouteOptions {
  std::string now;
};

int runRoute(const RouteOptions& options, const GlobalOptions& global) {
  auto now = parseNow(options.now);
  if (!now) return report(now.error());
  auto payload = readJsonObject("a payload");
  if (!payload) return report(payload.error());

  const auto route = PushRoute::makeWithReason(*payload, *openStore(global), *now);
  if (!route) {
    const PushRouteRefusal& refusal = route.error();
    switch (refusal.reason) {
      case PushRouteRefusal::Reason::notOpened:
        return report({exitStatus::notFound,
                       "no route: the notification does not open (" +
                           std::string(refusal.openError ? name(*refusal.openError) : "notSealed") +
                           ")"});
      case PushRouteRefusal::Reason::noConversation:
        return report({exitStatus::notFound, "no route: the message names no conversation"});
      case PushRouteRefusal::Reason::failed:
        break;
    }
    return report({exitStatus::system, "no route: the keychain could not be read"});
  }
  return printJson(toJson(*route));
}

}  // namespace

Command setupRoute(CLI::App& parent, const GlobalOptions& global) {
  auto options = std::make_shared<RouteOptions>();
  CLI::App* app = parent.add_subcommand(
      "route", "Find the conversation a tap on the payload from standard input leads to");
  addNowOption(*app, options->now);
  app->footer(
      helpFooter("  norvo-push route < payload.json\n"
                 "  {\"origin\":\"https://chat.example.com\",\"conversationID\":\"c-42\"}",
                 {exitStatus::ok, exitStatus::notFound, exitStatus::usage, exitStatus::system}));
  return {app, [options, &global] { return runRoute(*options, global); }};
}

}  // namespace norvo::cli
