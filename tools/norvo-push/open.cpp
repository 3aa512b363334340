// open: what the extension shows for a payload, and, with --explain, why.

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "device_store.hpp"
#include "norvo/platform/payload_content.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/notification_content.hpp"
#include "norvo/support/write_all.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct OpenOptions {
  std::string now;
  bool explain = false;
};

// Answers each key identifier's devices as the underlying store first listed them, so that
// the explanation and the delivered content come from the same candidates even if another
// process changes the keychain in between.
class ReplayingStore final : public PushKeyStoring {
 public:
  explicit ReplayingStore(const PushKeyStoring& store) : store_(store) {}

  std::optional<PushDevice> device(std::string_view origin) const override {
    return store_.device(origin);
  }
  std::vector<PushDevice> devices(std::string_view keyID) const override {
    auto found = answered_.find(keyID);
    if (found == answered_.end())
      found = answered_.emplace(std::string(keyID), store_.devices(keyID)).first;
    return found->second;
  }
  std::expected<void, PushKeyStoreError> save(const PushDevice&) override {
    return std::unexpected(PushKeyStoreError{-50});  // read-only: open never writes
  }
  void remove(std::string_view) override {}

 private:
  const PushKeyStoring& store_;
  mutable std::map<std::string, std::vector<PushDevice>, std::less<>> answered_;
};

// Each device tried, in order, with what it gave. Only identifiers, origins and case names:
// never a key, a title or a body.
boost::json::array explainCandidates(const boost::json::object& payload,
                                     const PushKeyStoring& store,
                                     std::chrono::system_clock::time_point now) {
  boost::json::array candidates;
  const auto envelope = PushEnvelope::parse(payload);
  if (!envelope) return candidates;  // notSealed: no device is asked
  const auto ignored = PushDecryptor(store).open(
      *envelope, now, [&](const PushDevice& candidate, std::optional<PushOpenError> result) {
        candidates.push_back(
            boost::json::object{{"id", candidate.id},
                                {"origin", candidate.origin},
                                {"result", result ? name(*result) : std::string_view("opened")}});
      });
  static_cast<void>(ignored);
  return candidates;
}

int runOpen(const OpenOptions& options, const GlobalOptions& global) {
  auto now = parseNow(options.now);
  if (!now) return report(now.error());
  auto payload = readJsonObject("a payload");
  if (!payload) return report(payload.error());

  const DeviceStore keys(global);
  const ReplayingStore store(keys.keys());
  // The same content the extension builds from the payload; "mutable-content" is not
  // consulted, since the point here is what opening gives.
  const platform::NotificationContent content = platform::contentFromPayload(*payload);
  const auto delivered = PushNotificationContent::delivered(content, store, *now);

  boost::json::object out{{"content", delivered.content.toJson()}, {"error", nullptr}};
  if (delivered.error) out["error"] = name(*delivered.error);
  if (options.explain) out["candidates"] = explainCandidates(*payload, store, *now);
  if (const int printed = printJson(out); printed != exitStatus::ok) return printed;
  // Why no device was tried, once, in the words `device list` uses.
  if (options.explain)
    if (const auto explanation = keys.explanation())
      static_cast<void>(
          support::writeAll(STDERR_FILENO, "norvo-push: open: " + *explanation + "\n"));
  return delivered.error ? exitStatus::notFound : exitStatus::ok;
}

}  // namespace

Command setupOpen(CLI::App& parent, const GlobalOptions& global) {
  auto options = std::make_shared<OpenOptions>();
  CLI::App* app = parent.add_subcommand(
      "open", "Open the payload from standard input as the extension would; print its content");
  addNowOption(*app, options->now);
  app->add_flag("--explain", options->explain,
                "Also list each device tried, in order, with its result (no key, title or "
                "body is shown)");
  app->footer(helpFooter(
      "  norvo-push open --explain < payload.json\n"
      "  {\"content\":{\"title\":\"Norvo\",\"body\":\"New activity\",…},\"error\":\"stale\",\n"
      "   \"candidates\":[{\"id\":\"…\",\"origin\":\"https://chat.example.com\","
      "\"result\":\"stale\"}]}",
      {exitStatus::ok, exitStatus::notFound, exitStatus::usage, exitStatus::system}));
  return {app, [options, &global] { return runOpen(*options, global); }};
}

}  // namespace norvo::cli
