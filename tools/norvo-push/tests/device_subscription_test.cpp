// device subscription against a temporary keychain holding registrations as the desktop host
// saves them.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "norvo/push/push_registration_store.hpp"
#include "norvo/push/web_push_encryption.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

// Runs the `device subscription` command against a keychain prepared beforehand and checks its
// exit status and both output streams. Setup and command share one file, `cli.keychain()`, so a
// registration has to be saved before `cli(...)` is called. The success path feeds the printed
// JSON back through parsing and encryption, then decrypts with the registration still held in
// memory. The failures run through one parameterized body driven by a table.
constexpr std::string_view kEndpoint = "https://push.example.net/message/abc";

class CliDeviceSubscriptionTest : public CliTest {
 protected:
  // A registration for kOrigin saved as the host saves it: under the build's access group
  // unless `group` names another.
  PushRegistration saveRegistration(std::string_view endpoint,
                                    std::optional<std::string> group = NORVO_DEFAULT_ACCESS_GROUP) {
    const PushDevice device{"mac-1", "k1", platform::SecretBytes(32, 1), std::string(kOrigin), ""};
    auto registration = PushRegistration::create(device);
    // Throws because gtest's ASSERT macros need a function returning void; the exception ends the
    // test before the command can run on a half-prepared keychain.
    if (!registration) throw std::runtime_error("no registration");
    // Set before `save`, so the stored copy carries it; an empty endpoint gives the "has no
    // endpoint yet" case.
    registration->endpoint = endpoint;
    PushRegistrationStore store(std::move(group), cli.keychain());
    if (!store.save(*registration)) throw std::runtime_error("not saved");
    return std::move(*registration);
  }
};

// The registration returned by the helper serves as the reference: the printed text must match it
// and work with its keys.
TEST_F(CliDeviceSubscriptionTest, PrintsTheSubscriptionAServerEncryptsFor) {
  const PushRegistration registration = saveRegistration(kEndpoint);
  // Any spelling of the server's origin finds it.
  for (const std::string& origin :
       {std::string(kOrigin), std::string("HTTPS://chat.example.com:443/")}) {
    const RunResult printed = cli({"device", "subscription", "--origin", origin});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    // Named because `json` below refers into it and must not outlive it.
    const boost::json::value document = printed.json();
    const boost::json::object& json = document.as_object();
    EXPECT_EQ(json.size(), 2u) << printed.out;  // endpoint and keys, nothing else
    EXPECT_EQ(text(json.at("endpoint")), kEndpoint);
    // Searches the raw text, so a private key or the token is caught at any depth, which the
    // member count above cannot do.
    EXPECT_EQ(printed.out.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(printed.out.find(registration.token), std::string::npos);

    // Read as `send --subscription` reads it, it carries what opens with the registration's keys.
    const auto subscription = PushSubscription::parse(printed.out);
    ASSERT_TRUE(subscription.has_value()) << name(subscription.error());
    EXPECT_EQ(*subscription, registration.subscription().value());
    constexpr std::string_view kPayload = R"({"title":"Hello"})";
    const auto body = WebPushEncryption::encrypt(platform::bytesOf(kPayload), *subscription);
    ASSERT_TRUE(body.has_value());
    // Decrypting with the saved registration's own receiver shows that the printed keys belong to
    // it, not merely that they parse.
    const auto opened = registration.receiver()->decrypt(*body);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(platform::textOf(*opened), kPayload);
  }
}

// What there is in the keychain before the command runs.
enum class Stored {
  nothing,
  withoutEndpoint,
  withEndpointNoServerCanPostTo,
  withEndpoint,
  // Same origin and endpoint, so only the access group can keep the command from finding it.
  withEndpointInOtherGroup,
  notAKeychain
};

// One failing run: `stored` picks the setup, `args` follow `device subscription`, and `errorHas`
// need only occur somewhere in standard error. `name` becomes part of the gtest name, so it must
// be unique and hold only letters, digits or underscores.
struct OutcomeCase {
  std::string_view name;
  Stored stored;
  std::vector<std::string> args;
  int status;
  std::string_view errorHas;
};

// Statuses 1, 2 and 3 are `notFound`, `usage` and `keychain` in `exitStatus`. The two usage rows
// store a good registration, so only their arguments can cause the failure. The byte 0xff never
// occurs in valid UTF-8.
const OutcomeCase kOutcomeCases[] = {
    {"NoRegistration",
     Stored::nothing,
     {"--origin", std::string(kOrigin)},
     1,
     "no push registration for origin https://chat.example.com"},
    {"NoRegistrationForThatOrigin",
     Stored::withEndpoint,
     {"--origin", "https://other.example.com"},
     1,
     "no push registration"},
    {"NoEndpointYet",
     Stored::withoutEndpoint,
     {"--origin", std::string(kOrigin)},
     1,
     "has no endpoint yet"},
    {"EndpointNoServerCanPostTo",
     Stored::withEndpointNoServerCanPostTo,
     {"--origin", std::string(kOrigin)},
     1,
     "not a URL"},
    {"RegistrationOfAnotherAccessGroup",
     Stored::withEndpointInOtherGroup,
     {"--origin", std::string(kOrigin)},
     1,
     "no push registration"},
    {"OriginMissing", Stored::withEndpoint, {}, 2, "--origin is required"},
    {"OriginNotText",
     Stored::withEndpoint,
     {"--origin", "https://\xff.example.com"},
     2,
     "--origin"},
    {"KeychainUnusable",
     Stored::notAKeychain,
     {"--origin", std::string(kOrigin)},
     3,
     "is not a keychain"},
};

// Inherits the fixture too, so parameterized cases can call `saveRegistration`.
class CliDeviceSubscriptionOutcome : public CliDeviceSubscriptionTest,
                                     public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CliDeviceSubscriptionOutcome, ExitsWithItsStatusAndOneLine) {
  const OutcomeCase& param = GetParam();
  switch (param.stored) {
    case Stored::nothing:
      break;
    case Stored::withoutEndpoint:
      saveRegistration("");
      break;
    case Stored::withEndpoint:
      saveRegistration(kEndpoint);
      break;
    case Stored::withEndpointNoServerCanPostTo:
      saveRegistration("not a url");
      break;
    case Stored::withEndpointInOtherGroup:
      saveRegistration(kEndpoint, "TEAM.other");
      break;
    case Stored::notAKeychain:
      writeFile(cli.keychain(), "these are not the keys\n");
      break;
  }
  std::vector<std::string> args{"device", "subscription"};
  args.insert(args.end(), param.args.begin(), param.args.end());
  const RunResult result = cli(args);
  EXPECT_EQ(result.status, param.status) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("norvo-push: ")) << result.err;
  // The first line break must be the last character. Empty output would pass here, as both sides
  // wrap to `npos`; the prefix check above rules that out.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  EXPECT_NE(result.err.find(param.errorHas), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CliDeviceSubscriptionOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Counterpart of the `RegistrationOfAnotherAccessGroup` row: the same stored state ends with 1
// without the option and 0 with it. The option is global, so it stands before the subcommand.
TEST_F(CliDeviceSubscriptionTest, AccessGroupOptionReachesTheGroupsRegistration) {
  saveRegistration(kEndpoint, "TEAM.other");
  const RunResult printed = cli(
      {"--access-group", "TEAM.other", "device", "subscription", "--origin", std::string(kOrigin)});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(text(printed.json().at("endpoint")), kEndpoint);
}

}  // namespace
}  // namespace norvo::cli::testing
