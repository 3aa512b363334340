// send: delivers payloads to devices through their push services. One payload on standard
// input to one subscription; with --lines, one {"subscription": ..., "payload": ...} per line,
// many requests in flight at once. Each push ends in one JSON line that says what became of it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "commands.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/push/push_request.hpp"
#include "norvo/push/push_sender.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/vapid_authorizer.hpp"
#include "norvo/support/file_descriptor.hpp"
#include "norvo/support/line_reader.hpp"
#include "norvo/support/read_some.hpp"
#include "norvo/support/write_all.hpp"
#include "support.hpp"
#include "vapid_key_file.hpp"

namespace norvo::cli {
namespace {

// A line of --lines holds a subscription and a payload of at most a few KiB; the bound keeps
// what one line may cost in memory small.
constexpr std::size_t kMaxLineLength = 64 * 1024;
// A subscription file is a few hundred bytes.
constexpr std::size_t kMaxSubscriptionFile = 64 * 1024;
// Retries of a push that got 429 or 5xx, within --lines.
constexpr int kBatchRetries = 3;

namespace sendStatus {
inline constexpr int sent = 0;
inline constexpr int notSent = 1;
}  // namespace sendStatus

struct SendOptions {
  std::string subscriptionFile;
  CLI::Option* subscriptionOption = nullptr;
  std::string vapidKeyFile;
  std::string subject;
  long long ttl = 2419200;  // four weeks
  std::string urgency;
  std::string topic;
  CLI::Option* topicOption = nullptr;
  bool allowInsecureEndpoint = false;
  bool lines = false;
  std::size_t concurrency = 32;
  CLI::Option* concurrencyOption = nullptr;
  double timeout = 30;
  double maxRetryWait = 60;
};

// {"result":"sent","status":201,"detail":"accepted"}, with "line" for --lines. The detail is
// a case name of ours: nothing in it needs escaping.
void appendOutcome(std::string& out, const SendOutcome& outcome, std::size_t line = 0) {
  out += "{\"result\":\"";
  out += name(outcome.result);
  out += "\",\"status\":";
  out += outcome.status ? std::to_string(*outcome.status) : "null";
  out += ",\"detail\":\"";
  out += outcome.detail;
  out += '"';
  if (line != 0) {
    out += ",\"line\":";
    out += std::to_string(line);
  }
  out += "}\n";
}

int printOutcome(const SendOutcome& outcome) {
  std::string line;
  appendOutcome(line, outcome);
  if (!support::writeAll(STDOUT_FILENO, line))
    return report({exitStatus::system, "cannot write standard output"});
  return outcome.result == SendResult::sent ? sendStatus::sent : sendStatus::notSent;
}

Result<DeliveryOptions> deliveryOf(const SendOptions& options) {
  DeliveryOptions delivery;
  delivery.ttl = std::chrono::seconds(options.ttl);
  if (!options.urgency.empty()) delivery.urgency = parseUrgency(options.urgency);
  if (options.topicOption->count() > 0) {
    if (!isValidTopic(options.topic))
      return std::unexpected(
          Failure{exitStatus::usage, "--topic takes 1 to 32 letters, digits, \"-\" or \"_\""});
    delivery.topic = options.topic;
  }
  return delivery;
}

SenderOptions senderOf(const SendOptions& options, int retries) {
  SenderOptions sender;
  sender.allowInsecureEndpoint = options.allowInsecureEndpoint;
  sender.totalTimeout = std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000));
  sender.connectTimeout = std::min(sender.connectTimeout, sender.totalTimeout);
  sender.concurrency = options.concurrency;
  sender.maxRetries = retries;
  sender.retryAfterCap = std::chrono::seconds(static_cast<long long>(options.maxRetryWait));
  return sender;
}

Result<platform::SecretText> readSubscriptionFile(const std::string& path) {
  support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid())
    return std::unexpected(Failure{
        exitStatus::usage, "cannot read subscription file " + path + ": " + std::strerror(errno)});
  platform::SecretText text;  // it holds the device's auth secret
  const std::span<char> room = text.extend(kMaxSubscriptionFile + 1);
  std::size_t size = 0;
  while (size < room.size()) {
    const auto got = support::readSome(file.get(), room.subspan(size));
    if (!got)
      return std::unexpected(Failure{exitStatus::usage, "cannot read subscription file " + path +
                                                            ": " + std::strerror(got.error())});
    if (*got == 0) break;
    size += *got;
  }
  if (size > kMaxSubscriptionFile)
    return std::unexpected(
        Failure{exitStatus::usage, "subscription file " + path + " is too large"});
  text.truncate(size);
  return text;
}

// ---- One push ----

int sendOne(const SendOptions& options, VapidAuthorizer& vapid, const DeliveryOptions& delivery) {
  const auto text = readSubscriptionFile(options.subscriptionFile);
  if (!text) return report(text.error());
  auto input = readStandardInput();
  if (!input) return report(input.error());
  std::string_view payload = input->reveal();
  // The payload is the line as seal writes it; its line break is not part of it.
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  if (payload.ends_with('\r')) payload.remove_suffix(1);
  if (payload.empty()) return report({exitStatus::usage, "no payload on standard input"});

  const auto subscription = PushSubscription::parse(text->reveal());
  if (!subscription)
    return printOutcome(SendOutcome::without(SendResult::refused, name(subscription.error())));
  auto request = preparePush(platform::bytesOf(payload), *subscription, vapid, delivery,
                             options.allowInsecureEndpoint, std::chrono::system_clock::now());
  if (!request) return printOutcome(request.error());
  PushSender sender(senderOf(options, /*retries=*/0));
  return printOutcome(sender.send(std::move(*request)));
}

// ---- One push per line ----

// Reads lines as they come without ever blocking the sender, turns each into a push (or the
// outcome of a bad line), and writes the outcomes in the order of the lines, gathered and
// written whenever input runs dry.
class LineSender {
 public:
  LineSender(const SendOptions& options, VapidAuthorizer& vapid, DeliveryOptions delivery)
      : options_(options), vapid_(vapid), delivery_(std::move(delivery)) {}

  int run() {
    PushSender sender(senderOf(options_, kBatchRetries));
    sender.run([this](PushJob& job) { return next(job); },
               [this](const SendOutcome& outcome) { done(outcome); }, STDIN_FILENO);
    if (!flush()) return report({exitStatus::system, "cannot write standard output"});
    if (readError_ != 0)
      return report({exitStatus::usage,
                     "cannot read standard input: " + std::string(std::strerror(readError_))});
    return allSent_ ? sendStatus::sent : sendStatus::notSent;
  }

 private:
  SourceState next(PushJob& job) {
    for (;;) {
      std::string_view line;
      switch (lines_.next(line)) {
        case support::LineStatus::line:
          ++lineCount_;
          job = jobOf(line);
          return SourceState::job;
        case support::LineStatus::tooLong:
          ++lineCount_;
          job = SendOutcome::without(SendResult::refused, "lineTooLong");
          return SourceState::job;
        case support::LineStatus::end:
          return SourceState::ended;
        case support::LineStatus::needMore:
          break;
      }
      // Answers so far go out before any wait for more input: a caller may wait for them.
      if (!flush()) return SourceState::ended;
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, 0) <= 0) return SourceState::waiting;
      const auto got = lines_.readFrom(STDIN_FILENO);
      if (!got) {
        readError_ = got.error();
        return SourceState::ended;
      }
    }
  }

  PushJob jobOf(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The line holds the device's auth secret: parsed in wiped memory.
    platform::WipingJsonMemory memory;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error, memory.storage());
    const auto refused = [](std::string_view detail) {
      return SendOutcome::without(SendResult::refused, detail);
    };
    if (error) return refused("lineNotJson");
    const auto* record = value.if_object();
    if (!record) return refused("lineNotObject");
    const auto* subscriptionValue = record->if_contains("subscription");
    if (!subscriptionValue) return refused("subscriptionMissing");
    const auto subscription = PushSubscription::fromJson(*subscriptionValue);
    if (!subscription) return refused(name(subscription.error()));
    const auto* payloadValue = record->if_contains("payload");
    platform::SecretText payload;
    if (payloadValue && payloadValue->is_object()) {
      platform::appendJson(payload, payloadValue->get_object());
    } else if (payloadValue && payloadValue->is_string()) {
      payload.append(payloadValue->get_string());
    } else {
      return refused("payloadMissing");
    }
    auto request =
        preparePush(platform::bytesOf(payload.reveal()), *subscription, vapid_, delivery_,
                    options_.allowInsecureEndpoint, std::chrono::system_clock::now());
    if (!request) return request.error();
    return std::move(*request);
  }

  void done(const SendOutcome& outcome) {
    if (outcome.result != SendResult::sent) allSent_ = false;
    appendOutcome(out_, outcome, ++answered_);
    if (out_.size() >= 64 * 1024) flush();
  }

  bool flush() {
    if (writeFailed_) return false;
    if (!out_.empty() && !support::writeAll(STDOUT_FILENO, out_)) writeFailed_ = true;
    out_.clear();
    return !writeFailed_;
  }

  const SendOptions& options_;
  VapidAuthorizer& vapid_;
  const DeliveryOptions delivery_;
  support::LineReader lines_{kMaxLineLength};
  std::string out_;
  std::size_t lineCount_ = 0;
  std::size_t answered_ = 0;
  bool allSent_ = true;
  bool writeFailed_ = false;
  int readError_ = 0;
};

int runSend(const SendOptions& options) {
  if (options.lines && options.subscriptionOption->count() > 0)
    return report({exitStatus::usage,
                   "--subscription is for one push; with --lines each line names its own"});
  if (!options.lines && options.subscriptionOption->count() == 0)
    return report({exitStatus::usage, "send needs --subscription FILE, or --lines"});
  if (!options.lines && options.concurrencyOption->count() > 0)
    return report({exitStatus::usage, "--concurrency is for --lines"});
  const auto delivery = deliveryOf(options);
  if (!delivery) return report(delivery.error());
  auto key = readVapidKeyFile(options.vapidKeyFile);
  if (!key) return report(key.error());
  auto vapid = VapidAuthorizer::create(std::move(*key), options.subject);
  if (!vapid)
    return report({exitStatus::usage,
                   "--subject must be a mailto: address or an https: URL to reach the sender"});
  if (options.lines) return LineSender(options, *vapid, *delivery).run();
  return sendOne(options, *vapid, *delivery);
}

constexpr std::string_view kExitStatus =
    "Exit status:\n"
    "  0  sent (with --lines: every line was sent)\n"
    "  1  not sent: the output line says why (with --lines: some line was not sent)\n"
    "  2  usage error or bad input (unknown option, a key or subscription file missing or\n"
    "     unreadable, a key file readable by others, a subject that is no mailto: or https:)\n"
    "  4  the system failed (output that cannot be written)\n";

}  // namespace

Command setupSend(CLI::App& parent) {
  auto options = std::make_shared<SendOptions>();
  CLI::App* send = parent.add_subcommand(
      "send",
      "Encrypt a payload (standard input, a line as seal writes it) for a device's push "
      "subscription and post it to the subscription's push service, identified by the "
      "application server key; print one JSON line: {\"result\": "
      "\"sent\"|\"gone\"|\"tooLarge\"|\"rateLimited\"|\"refused\"|\"failed\", \"status\": HTTP "
      "status or null, \"detail\": why}. \"gone\": the subscription no longer exists; forget "
      "the device");
  options->subscriptionOption = send->add_option(
      "--subscription", options->subscriptionFile,
      "File holding the subscription JSON: {\"endpoint\": URL, \"keys\": {\"p256dh\": ..., "
      "\"auth\": ...}}");
  send->add_option("--vapid-key-file", options->vapidKeyFile,
                   "Application server key file (vapid generate), mode 0600")
      ->required();
  send->add_option("--subject", options->subject,
                   "Contact for the push service: a mailto: address or an https: URL")
      ->required();
  send->add_option("--ttl", options->ttl,
                   "Seconds the push service keeps an undelivered message (always sent)")
      ->check(CLI::Range(0LL, 100LL * 365 * 24 * 3600))
      ->capture_default_str();
  send->add_option("--urgency", options->urgency, "very-low, low, normal or high")
      ->check(CLI::IsMember({"very-low", "low", "normal", "high"}));
  options->topicOption = send->add_option(
      "--topic", options->topic,
      "Replaces an undelivered message of the same topic (1 to 32 of A-Z a-z 0-9 - _)");
  send->add_flag("--allow-insecure-endpoint", options->allowInsecureEndpoint,
                 "Also send to http: endpoints and to loopback, link-local and private "
                 "addresses (tests, a private push server)");
  send->add_flag("--lines", options->lines,
                 "One push per input line, {\"subscription\": {...}, \"payload\": {...}}; one "
                 "result line each, with \"line\": N, in input order; 429 and 5xx are retried");
  options->concurrencyOption =
      send->add_option("--concurrency", options->concurrency,
                       "With --lines: requests in flight at once, over kept connections")
          ->check(CLI::Range(1, 1024))
          ->capture_default_str();
  send->add_option("--timeout", options->timeout, "Longest a request may take, in seconds")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  send->add_option("--max-retry-wait", options->maxRetryWait,
                   "With --lines: the longest wait before a retry, whatever Retry-After asks, "
                   "in seconds")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  send->footer(
      "Example:\n"
      "  norvo-push seal --key-id k1 --key-file k1.key < message.json | norvo-push send \\\n"
      "      --subscription device.json --vapid-key-file vapid.pem --subject "
      "mailto:ops@example.com\n"
      "  {\"result\":\"sent\",\"status\":201,\"detail\":\"accepted\"}\n\n" +
      std::string(kExitStatus));
  return Command{send, [options] { return runSend(*options); }};
}

}  // namespace norvo::cli
