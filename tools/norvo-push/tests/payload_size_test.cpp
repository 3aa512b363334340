// What seal makes, the extension can open: a message whose payload line would be longer than
// the extension takes is refused, by seal and by seal --lines, and one at the limit opens.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "norvo/platform/payload_content.hpp"
#include "norvo/push/payload.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

const std::string kKey(32, 'k');

// A fresh message, so that the extension, which judges by the current time, opens it too.
PushMessage messageWithBody(std::size_t length) {
  PushMessage message = sampleMessage();
  message.at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  message.body = std::string(length, 'b');
  return message;
}

// The length of the payload line of a message with a body of `length` bytes: sealing with a
// given nonce gives the same length as with a fresh one.
std::size_t payloadLength(std::size_t length) {
  const auto payload = PushPayload::seal(messageWithBody(length), "k1",
                                         platform::SymmetricKey(platform::bytesOf(kKey)),
                                         platform::Bytes(12, 7), std::chrono::system_clock::now());
  EXPECT_TRUE(payload.has_value());
  return payload ? payload->size() : 0;
}

// The longest body whose payload line still fits in what the extension takes.
std::size_t longestBody() {
  std::size_t fits = 0, over = platform::maxPayloadLineBytes;
  while (over - fits > 1) {
    const std::size_t middle = (fits + over) / 2;
    (payloadLength(middle) <= platform::maxPayloadLineBytes ? fits : over) = middle;
  }
  return fits;
}

struct SizeCase {
  std::string_view name;
  std::ptrdiff_t fromLimit;  // body length, counted from the longest body that fits
};

const SizeCase kSizeCases[] = {
    {"WellUnder", -1000}, {"OneUnder", -1}, {"AtTheLimit", 0},
    {"OneOver", 1},       {"FourOver", 4},  // past the next whole base64 group
};

class CliPayloadSizeTest : public CliTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  static void SetUpTestSuite() { limit = longestBody(); }

  std::size_t bodyLength() const {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(limit) + GetParam().fromLimit);
  }
  bool fits() const { return GetParam().fromLimit <= 0; }

  static inline std::size_t limit = 0;
  std::string keyFile = registerDevice("mac-1", kOrigin, "k1", kKey);
};

TEST_P(CliPayloadSizeTest, SealGivesOnlyPayloadsTheExtensionTakes) {
  ASSERT_LE(payloadLength(limit), platform::maxPayloadLineBytes);
  ASSERT_GT(payloadLength(limit + 1), platform::maxPayloadLineBytes);
  const PushMessage message = messageWithBody(bodyLength());

  const RunResult sealed = cli({"seal", "--key-id", "k1", "--key-file", keyFile}, message.toJson());
  if (!fits()) {
    EXPECT_EQ(sealed.status, 2) << "refused as bad input";
    EXPECT_EQ(sealed.out, "");
    EXPECT_NE(sealed.err.find("not sealed: payloadTooLong"), std::string::npos) << sealed.err;
    EXPECT_NE(sealed.err.find(std::to_string(platform::maxPayloadLineBytes)), std::string::npos)
        << sealed.err;
    return;
  }
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  ASSERT_TRUE(sealed.out.ends_with('\n'));
  EXPECT_LE(sealed.out.size() - 1, platform::maxPayloadLineBytes);

  // Opened as the tool's own output gives it, line break and all.
  const RunResult opened = cli({"open"}, sealed.out);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(text(opened.json().at("content").at("body")) == message.body);

  if (extensionBinary().empty() || !std::filesystem::exists(extensionBinary())) return;
  const RunResult delivered = cli.extension(sealed.out);
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  ASSERT_EQ(delivered.lines().size(), 1u) << delivered.err;
  EXPECT_TRUE(text(boost::json::parse(delivered.lines()[0]).at("body")) == message.body)
      << delivered.err;
}

TEST_P(CliPayloadSizeTest, SealLinesAnswersAnErrorLineForTooLongAndGoesOn) {
  const std::string line = messageWithBody(bodyLength()).toJson();
  const std::string small = sampleMessage().toJson();
  const RunResult sealed = cli({"seal", "--lines", "--key-id", "k1", "--key-file", keyFile},
                               small + "\n" + line + "\n" + small + "\n");
  EXPECT_EQ(sealed.status, fits() ? 0 : 2) << sealed.err;
  EXPECT_EQ(sealed.err, "");
  const std::vector<std::string> answers = sealed.lines();
  ASSERT_EQ(answers.size(), 3u);
  for (const std::string& answer : answers) EXPECT_LE(answer.size(), platform::maxPayloadLineBytes);
  EXPECT_TRUE(answers[0].starts_with(R"({"aps":)"));
  EXPECT_TRUE(answers[2].starts_with(R"({"aps":)"));
  if (fits()) {
    EXPECT_TRUE(answers[1].starts_with(R"({"aps":)")) << answers[1].substr(0, 100);
    const RunResult opened = cli({"open"}, answers[1] + "\n");
    EXPECT_EQ(opened.status, 0) << opened.err;
  } else {
    EXPECT_TRUE(answers[1].starts_with(R"({"error":"not sealed: payloadTooLong)"))
        << answers[1].substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(BodySizes, CliPayloadSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace norvo::cli::testing
