// vapid: the application server's key for push services. "generate" writes a new private key
// and prints the public key an application hands to its push service; "show" prints it again.

#include <memory>
#include <string>

#include "commands.hpp"
#include "support.hpp"
#include "vapid_key_file.hpp"

namespace norvo::cli {
namespace {

struct VapidOptions {
  std::string keyFile;
};

int generate(const VapidOptions& options) {
  const auto key = VapidKey::generate();
  if (!key) return report({exitStatus::system, "cannot make a key: no random bytes"});
  if (const auto written = writeNewVapidKeyFile(options.keyFile, *key); !written)
    return report(written.error());
  return printText(key->publicKey());
}

int show(const VapidOptions& options) {
  const auto key = readVapidKeyFile(options.keyFile);
  if (!key) return report(key.error());
  return printText(key->publicKey());
}

}  // namespace

std::vector<Command> setupVapid(CLI::App& parent) {
  CLI::App* vapid = parent.add_subcommand(
      "vapid",
      "Make or show the application server key that identifies the sender to push "
      "services");
  vapid->require_subcommand(1);
  vapid->footer(helpFooter("  norvo-push vapid generate --key-file vapid.pem",
                           {exitStatus::ok, exitStatus::usage, exitStatus::system}));

  auto generateOptions = std::make_shared<VapidOptions>();
  CLI::App* generateApp = vapid->add_subcommand(
      "generate",
      "Write a new P-256 private key (PEM, mode 0600) and print its public key, URL-safe base64 "
      "of the uncompressed point: the application server key to subscribe with");
  generateApp
      ->add_option("--key-file", generateOptions->keyFile,
                   "The new key file; it must not exist (a key is never overwritten)")
      ->required();
  generateApp->footer(
      helpFooter("  norvo-push vapid generate --key-file vapid.pem\n"
                 "  BKm…(87 characters)",
                 {exitStatus::ok, exitStatus::usage, exitStatus::system}));

  auto showOptions = std::make_shared<VapidOptions>();
  CLI::App* showApp =
      vapid->add_subcommand("show", "Print the public key of an application server key file");
  showApp
      ->add_option("--key-file", showOptions->keyFile,
                   "Key file holding a P-256 private key in PEM (mode 0600)")
      ->required();
  showApp->footer(helpFooter("  norvo-push vapid show --key-file vapid.pem",
                             {exitStatus::ok, exitStatus::usage, exitStatus::system}));

  return {Command{generateApp, [generateOptions] { return generate(*generateOptions); }},
          Command{showApp, [showOptions] { return show(*showOptions); }}};
}

}  // namespace norvo::cli
