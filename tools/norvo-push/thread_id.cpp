// thread-id: the keyed, URL-safe identifier of a conversation.

#include "norvo/push/thread_id.hpp"

#include <memory>
#include <string>

#include "commands.hpp"
#include "norvo/platform/crypto.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct ThreadIdOptions {
  std::string slug;
  std::string keyFile;
};

int runThreadId(const ThreadIdOptions& options) {
  // Any key length is an HMAC key, so the key is not held to 256 bits here.
  auto key = readKeyFile(options.keyFile);
  if (!key) return report(key.error());
  const std::string id =
      PushThreadID::compute(options.slug, platform::SymmetricKey(std::move(*key)));
  return printText(id);
}

}  // namespace

Command setupThreadId(CLI::App& parent) {
  auto options = std::make_shared<ThreadIdOptions>();
  CLI::App* app = parent.add_subcommand(
      "thread-id", "Print the 16-character thread identifier of a conversation slug");
  app->add_option("--slug", options->slug, "The conversation's slug, used byte for byte")
      ->required();
  app->add_option("--key-file", options->keyFile,
                  "File holding the key as base64, or - for standard input")
      ->required();
  app->footer(
      helpFooter("  norvo-push thread-id --slug launch --key-file k1.key\n"
                 "  (16 characters from A-Z a-z 0-9 - _)",
                 {exitStatus::ok, exitStatus::usage, exitStatus::system}));
  return {app, [options] { return runThreadId(*options); }};
}

}  // namespace norvo::cli
