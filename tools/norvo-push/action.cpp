// action: a user's action on a delivered notification, turned into an action request.

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "norvo/push/action_request.hpp"
#include "norvo/push/response_json.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct ActionOptions {
  std::string identifier;
  std::string words;
  CLI::Option* wordsOption = nullptr;
  bool writtenInApp = false;
  std::string now;
};

int runAction(const ActionOptions& options, const GlobalOptions& global) {
  auto now = parseNow(options.now);
  if (!now) return report(now.error());
  auto payload = readJsonObject("a payload");
  if (!payload) return report(payload.error());

  std::optional<std::string_view> words;
  if (options.wordsOption->count() > 0) words = options.words;
  const auto request = PushActionRequest::make(options.identifier, *payload, words,
                                               openStore(global), *now, options.writtenInApp);
  if (!request)
    return report({exitStatus::notFound,
                   "no action request: unknown action, a notification that does not open, or "
                   "an action or words its message does not allow"});

  return printJson(toJson(*request));
}

}  // namespace

Command setupAction(CLI::App& parent, const GlobalOptions& global) {
  auto options = std::make_shared<ActionOptions>();
  CLI::App* app = parent.add_subcommand(
      "action", "Turn an action on the payload from standard input into an action request");
  app->add_option("--identifier", options->identifier,
                  "Action identifier: norvo.reply, norvo.note, norvo.archive, norvo.assign-to-me")
      ->required();
  options->wordsOption =
      app->add_option("--words", options->words, "What the user typed (reply and note)");
  app->add_flag("--written-in-app", options->writtenInApp,
                "The categories were registered for writing in the application");
  addNowOption(*app, options->now);
  app->footer(
      helpFooter("  norvo-push action --identifier norvo.reply --words 'On it' < payload.json\n"
                 "  {\"action\":\"norvo.reply\",\"origin\":\"https://chat.example.com\","
                 "\"conversationID\":\"c-42\",\"words\":\"On it\"}"));
  return {app, [options, &global] { return runAction(*options, global); }};
}

}  // namespace norvo::cli
