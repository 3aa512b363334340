// seal: the sending side. A message JSON object in, a push payload with the sealed envelope out;
// with --lines, one message per line in and one payload (or error) per line out.

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "norvo/platform/base64.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/platform/payload_content.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/payload.hpp"
#include "norvo/support/line_reader.hpp"
#include "norvo/support/write_all.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

// A message line longer than this is answered with an error and skipped. A push service takes
// payloads of a few KiB, so no message that can be delivered comes near it; the cap bounds the
// memory one line can take.
constexpr std::size_t kMaxLineLength = 64 * 1024;

struct SealOptions {
  std::string keyID;
  std::string keyFile;
  std::string nonceBase64;
  CLI::Option* nonceOption = nullptr;
  bool lines = false;
};

constexpr std::string_view kNotAMessage =
    "not a message: \"title\", \"body\" and \"origin\" must be strings, \"conversation\" and "
    "\"kind\" strings or null, \"at\" an integer";

// A refusal names what could never open; the system's failures are not the input's fault.
int statusOf(PushSealError error) {
  return error == PushSealError::randomSourceFailed || error == PushSealError::sealFailed
             ? exitStatus::system
             : exitStatus::usage;
}

std::string refusalText(PushSealError error) { return "not sealed: " + std::string(name(error)); }

// A failure of the system, in words for the person reading standard error.
std::string systemFailureText(PushSealError error) {
  return error == PushSealError::randomSourceFailed
             ? "the system's random source failed"
             : "the system failed to encrypt (out of memory or a broken cipher library)";
}

// The extension refuses a payload line longer than this, so sealing one would only look like
// success. Checked on the sealed text: its length follows from the message's escaped JSON.
std::optional<std::string> tooLongText(std::string_view payload) {
  if (payload.size() <= platform::maxPayloadLineBytes) return std::nullopt;
  return "not sealed: payloadTooLong (the payload would be " + std::to_string(payload.size()) +
         " bytes; the extension takes at most " + std::to_string(platform::maxPayloadLineBytes) +
         ")";
}

// ---- One message ----

Result<platform::Bytes> givenNonce(const SealOptions& options) {
  auto nonce = platform::base64Decode(options.nonceBase64);
  if (!nonce || nonce->size() != PushCrypto::nonceLength)
    return std::unexpected(
        Failure{exitStatus::usage, "--nonce-base64 is not 12 bytes (96 bits) as standard base64"});
  return std::move(*nonce);
}

int sealOne(const SealOptions& options, const platform::SymmetricKey& key) {
  std::optional<platform::Bytes> nonce;
  if (options.nonceOption->count() != 0) {
    auto given = givenNonce(options);
    if (!given) return report(given.error());
    nonce = std::move(*given);
  }
  platform::WipingJsonMemory memory;  // the message's text
  auto input = readJsonObject("a message", memory.storage());
  if (!input) return report(input.error());
  const auto message = PushMessage::fromJson(boost::json::value(std::move(*input)));
  if (!message)
    return report({exitStatus::usage, "standard input is " + std::string(kNotAMessage)});

  const auto payload = nonce ? PushPayload::seal(*message, options.keyID, key, *nonce,
                                                 std::chrono::system_clock::now())
                             : PushPayload::seal(*message, options.keyID, key);
  if (!payload) {
    const int status = statusOf(payload.error());
    return report({status, status == exitStatus::system
                               ? "not sealed: " + systemFailureText(payload.error())
                               : refusalText(payload.error())});
  }
  if (auto tooLong = tooLongText(*payload)) return report({exitStatus::usage, std::move(*tooLong)});
  return printJson(boost::json::parse(*payload));
}

// ---- One message per line ----

// Seals line after line with one key. Answers go out in the order of the lines, gathered and
// written once per read, so a long batch costs few writes and a caller that waits for each
// answer before sending the next line still gets it at once. The lines are message texts:
// the reader keeps them in memory that is wiped.
class LineSealer {
 public:
  LineSealer(std::string_view keyID, const platform::SymmetricKey& key) : keyID_(keyID), key_(key) {
    out_.reserve(2 * support::LineReader::defaultReadSize);
  }
  LineSealer(const LineSealer&) = delete;
  LineSealer& operator=(const LineSealer&) = delete;

  int run() {
    for (;;) {
      std::string_view line;
      switch (lines_.next(line)) {
        case support::LineStatus::line:
          sealLine(line);
          break;
        case support::LineStatus::tooLong:
          answerError("line longer than " + std::to_string(kMaxLineLength) + " bytes");
          break;
        case support::LineStatus::needMore: {
          if (const auto written = flush(); !written) return writeFailure(written.error());
          const auto got = lines_.readFrom(STDIN_FILENO);
          if (!got)
            return report({exitStatus::usage, "cannot read standard input: " +
                                                  std::string(std::strerror(got.error()))});
          continue;
        }
        case support::LineStatus::end: {
          if (const auto written = flush(); !written) return writeFailure(written.error());
          return refused_ ? exitStatus::usage : exitStatus::ok;
        }
      }
      // The system failed: the batch stops there. What was sealed before is written, since
      // the caller may already count on it, then why the rest was not.
      if (fatal_) {
        if (const auto written = flush(); !written) return writeFailure(written.error());
        return report({exitStatus::system, *fatal_ + "; sealing stopped after " +
                                               std::to_string(sealed_) + " messages"});
      }
    }
  }

 private:
  void sealLine(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto message = PushMessage::fromJson(line);
    if (!message) return answerError(whyNotAMessage(line));
    auto payload = PushPayload::seal(*message, keyID_, key_);
    if (!payload) {
      answerError(refusalText(payload.error()));
      if (statusOf(payload.error()) == exitStatus::system)
        fatal_ = systemFailureText(payload.error());
      return;
    }
    if (const auto tooLong = tooLongText(*payload)) return answerError(*tooLong);
    out_ += *payload;
    out_ += '\n';
    ++sealed_;
  }

  // Only on the failing path: whether the line was JSON at all. Never quotes the line.
  static std::string whyNotAMessage(std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return "empty line";
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec) return "not JSON (" + ec.message() + ")";
    return std::string(kNotAMessage);
  }

  void answerError(const std::string& text) {
    refused_ = true;
    out_ += boost::json::serialize(boost::json::object{{"error", text}});
    out_ += '\n';
  }

  std::expected<void, int> flush() {
    const auto written = support::writeAll(STDOUT_FILENO, out_);
    if (written) out_.clear();
    return written;
  }

  int writeFailure(int error) {
    return report(
        {exitStatus::system, "cannot write standard output: " + std::string(std::strerror(error))});
  }

  std::string_view keyID_;
  const platform::SymmetricKey& key_;
  support::LineReader lines_{kMaxLineLength};
  bool refused_ = false;              ///< some line was answered with an error
  std::size_t sealed_ = 0;            ///< payloads answered so far
  std::optional<std::string> fatal_;  ///< the system's failure that stops the batch, in words
  std::string out_;
};

int runSeal(const SealOptions& options) {
  if (options.keyID.empty()) return report({exitStatus::usage, "--key-id must not be empty"});
  if (auto text = requireText("--key-id", options.keyID); !text) return report(text.error());
  if (options.keyFile == kStandardInputKeyFile)
    return report({exitStatus::usage,
                   "--key-file - cannot be used here: standard input is the message to seal"});
  if (options.lines && options.nonceOption->count() != 0)
    return report({exitStatus::usage,
                   "--nonce-base64 cannot be used with --lines: a nonce must never seal twice"});
  auto keyBytes = readAesKeyFile(options.keyFile);
  if (!keyBytes) return report(keyBytes.error());
  const platform::SymmetricKey key(std::move(*keyBytes));
  if (options.lines) return LineSealer(options.keyID, key).run();
  return sealOne(options, key);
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
      "Nonce as base64, 12 bytes (default: 12 fresh random bytes; never reuse one under a key)");
  app->add_flag("--lines", options->lines,
                "One message JSON object per input line, one payload per output line in the same "
                "order; a bad line gets {\"error\": \"...\"} and the batch goes on. Lines are at "
                "most 65536 bytes. Exit status 2 when some line was refused");
  app->footer(helpFooter(
      "  echo '{\"title\":\"Dana\",\"body\":\"Ship it?\",\"conversation\":\"c-42\",\"kind\":"
      "\"message\",\n"
      "         \"origin\":\"https://chat.example.com\",\"at\":1700000000}' |\n"
      "    norvo-push seal --key-id k1 --key-file k1.key\n"
      "  {\"aps\":{\"alert\":{\"title\":\"Norvo\",\"body\":\"New activity\"},"
      "\"mutable-content\":1},\"jam\":{\"v\":1,\"k\":\"k1\",\"n\":\"…\",\"c\":\"…\"}}\n"
      "  A message without \"at\" is stamped with the current time.",
      {exitStatus::ok, exitStatus::usage, exitStatus::system}));
  return {app, [options] { return runSeal(*options); }};
}

}  // namespace norvo::cli
