// seal: the sending side. A message JSON object in, a push payload with the sealed envelope out.

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "commands.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/notification_content.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

constexpr std::size_t kNonceLength = 12;

struct SealOptions {
  std::string keyID;
  std::string keyFile;
  std::string nonceBase64;
  CLI::Option* nonceOption = nullptr;
};

Result<platform::Bytes> sealingNonce(const SealOptions& options) {
  if (options.nonceOption->count() == 0) {
    auto nonce = platform::randomBytes(kNonceLength);
    if (!nonce) return std::unexpected(Failure{exitStatus::system, "the random generator failed"});
    return std::move(*nonce);
  }
  auto nonce = platform::base64Decode(options.nonceBase64);
  if (!nonce || nonce->empty())
    return std::unexpected(
        Failure{exitStatus::usage, "--nonce-base64 is not non-empty standard base64 text"});
  return std::move(*nonce);
}

// The payload as the server sends it: a neutral clear alert, and the envelope under "jam".
boost::json::object payloadWith(const PushEnvelope& envelope) {
  boost::json::object alert{{"title", PushNotificationContent::placeholderTitle},
                            {"body", PushNotificationContent::placeholderBody}};
  return boost::json::object{
      {"aps", boost::json::object{{"alert", std::move(alert)}, {"mutable-content", 1}}},
      {"jam", envelope.dictionary()}};
}

int runSeal(const SealOptions& options) {
  if (options.keyID.empty()) return report({exitStatus::usage, "--key-id must not be empty"});
  if (auto text = requireText("--key-id", options.keyID); !text) return report(text.error());
  if (options.keyFile == kStandardInputKeyFile)
    return report({exitStatus::usage,
                   "--key-file - cannot be used here: standard input is the message to seal"});
  auto key = readAesKeyFile(options.keyFile);
  if (!key) return report(key.error());
  auto nonce = sealingNonce(options);
  if (!nonce) return report(nonce.error());
  auto input = readJsonObject("a message");
  if (!input) return report(input.error());
  const auto message = PushMessage::fromJson(boost::json::value(std::move(*input)));
  if (!message)
    return report({exitStatus::usage,
                   "standard input is not a message: \"title\", \"body\" and \"origin\" must be "
                   "strings, \"conversation\" and \"kind\" strings or null, \"at\" an integer"});

  // Sealed in the message's own written form, which is what opening reads back.
  std::string plaintext = message->toJson();
  auto envelope = PushCrypto::seal(platform::bytesOf(plaintext), options.keyID,
                                   platform::SymmetricKey(std::move(*key)), *nonce);
  platform::wipe(plaintext.data(), plaintext.size());
  if (!envelope) {
    const int status = envelope.error() == platform::CryptoError::invalidNonce ? exitStatus::usage
                                                                               : exitStatus::system;
    return report({status, "sealing failed: " + std::string(platform::name(envelope.error()))});
  }
  return printJson(payloadWith(*envelope));
}

}  // namespace

Command setupSeal(CLI::App& parent) {
  auto options = std::make_shared<SealOptions>();
  CLI::App* app = parent.add_subcommand(
      "seal", "Seal a message JSON object from standard input into a push payload");
  app->add_option("--key-id", options->keyID, "Identifier of the key, authenticated with it")
      ->required();
  app->add_option("--key-file", options->keyFile,
                  "File holding the 256-bit key as base64 (not -: standard input is the message)")
      ->required();
  options->nonceOption = app->add_option(
      "--nonce-base64", options->nonceBase64,
      "Nonce as base64 (default: 12 fresh random bytes; never reuse one under a key)");
  app->footer(helpFooter(
      "  echo '{\"title\":\"Dana\",\"body\":\"Ship it?\",\"conversation\":\"c-42\",\"kind\":"
      "\"message\",\n"
      "         \"origin\":\"https://chat.example.com\",\"at\":1700000000}' |\n"
      "    norvo-push seal --key-id k1 --key-file k1.key\n"
      "  {\"aps\":{\"alert\":{\"title\":\"Norvo\",\"body\":\"New activity\"},"
      "\"mutable-content\":1},\"jam\":{\"v\":1,\"k\":\"k1\",\"n\":\"…\",\"c\":\"…\"}}",
      {exitStatus::ok, exitStatus::usage, exitStatus::system}));
  return {app, [options] { return runSeal(*options); }};
}

}  // namespace norvo::cli
