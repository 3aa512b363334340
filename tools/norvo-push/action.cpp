// action: a user's action on a delivered notification, turned into an action request.

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/action_request.hpp"
#include "norvo/push/response_json.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

// What the parser fills in for one run of the command; `setupAction` binds the fields and
// `runAction` reads them.
struct ActionOptions {
  std::string identifier;
  std::string words;
  // Owned by the parser. Its count tells `--words ''` from no `--words` at all, which the empty
  // string in `words` cannot.
  CLI::Option* wordsOption = nullptr;
  bool writtenInApp = false;
  std::string now;
};

// The check that refused, in words; the open error by its case name, as `open` shows it.
Failure refusalFailure(const PushActionRefusal& refusal, const std::string& identifier) {
  using Reason = PushActionRefusal::Reason;
  // Filled by the cases that break, which share the not-found exit status below. A keychain that
  // could not be read returns directly with the system status, because it says nothing about the
  // action itself.
  std::string why;
  switch (refusal.reason) {
    case Reason::unknownAction:
      why = "\"" + identifier +
            "\" is no action (norvo.reply, norvo.note, norvo.archive, norvo.assign-to-me)";
      break;
    case Reason::notOpened:
      why = "the notification does not open (" +
            std::string(refusal.openError ? name(*refusal.openError) : "notSealed") + ")";
      break;
    case Reason::noConversation:
      why = "the message names no conversation";
      break;
    case Reason::noCategory:
      why = "the message's kind has no category, so it offers no action";
      break;
    case Reason::actionNotOffered:
      why = "the message's category does not offer " + identifier;
      break;
    case Reason::wordsMissing:
      why = identifier + " takes words here and none were given (--words, not only spaces)";
      break;
    case Reason::wordsNotText:
      why = "--words is not valid UTF-8 text";
      break;
    case Reason::failed:
      return {exitStatus::system, "no action request: the keychain could not be read"};
  }
  return {exitStatus::notFound, "no action request: " + why};
}

// The options are checked before the payload is read, so a bad `--words` or time is reported
// without waiting for input. Each failure goes through `report`, whose result is the exit status.
int runAction(const ActionOptions& options, const GlobalOptions& global) {
  if (auto text = requireText("--words", options.words); !text) return report(text.error());
  auto now = parseNow(options.now);
  if (!now) return report(now.error());
  auto payload = readJsonObject("a payload");
  if (!payload) return report(payload.error());

  // Stays empty when the option was not given, so the request can tell missing words from empty
  // ones. It is a view into `options.words` and must not outlive it.
  std::optional<std::string_view> words;
  if (options.wordsOption->count() > 0) words = options.words;
  // The store is opened within this statement, after the options and the payload have passed, and
  // what `openStore` returns lives until the call is done.
  const auto request = PushActionRequest::makeWithReason(
      options.identifier, *payload, words, *openStore(global), *now, options.writtenInApp);
  if (!request) return report(refusalFailure(request.error(), options.identifier));

  // Declared before the JSON is built in its storage, so it is destroyed after it.
  platform::WipingJsonMemory memory;  // the words are what the user typed
  return printJson(toJson(*request, memory.storage()));
}

}  // namespace

Command setupAction(CLI::App& parent, const GlobalOptions& global) {
  // Shared because the parser writes into these fields only when it parses, after this function
  // has returned; the run function's copy of the pointer keeps them alive.
  auto options = std::make_shared<ActionOptions>();
  CLI::App* app = parent.add_subcommand(
      "action", "Turn an action on the payload from standard input into an action request");
  app->add_option("--identifier", options->identifier,
                  "Action identifier: norvo.reply, norvo.note, norvo.archive, norvo.assign-to-me")
      ->required();
  // Kept so that `runAction` can ask whether the option was given.
  options->wordsOption =
      app->add_option("--words", options->words, "What the user typed (reply and note)");
  app->add_flag("--written-in-app", options->writtenInApp,
                "The categories were registered for writing in the application");
  addNowOption(*app, options->now);
  app->footer(
      helpFooter("  norvo-push action --identifier norvo.reply --words 'On it' < payload.json\n"
                 "  {\"action\":\"norvo.reply\",\"origin\":\"https://chat.example.com\","
                 "\"conversationID\":\"c-42\",\"words\":\"On it\"}",
                 {exitStatus::ok, exitStatus::notFound, exitStatus::usage, exitStatus::system}));
  // `global` is held by reference: it must outlive the command, and its values are read only when
  // the command runs, after parsing.
  return {app, [options, &global] { return runAction(*options, global); }};
}

}  // namespace norvo::cli
