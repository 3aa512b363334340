// seal --lines as a server drives it: a batch of message lines in, one answer per line out, in
// order; bad lines answered and skipped; the key read once, before the first line.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "norvo/platform/base64.hpp"
#include "norvo/push/crypto.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

constexpr std::string_view kKeyBytes = "0123456789abcdef0123456789abcdef";

std::int64_t secondsNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The message a payload line holds, opened with `keyBytes` now; none when it does not open.
std::optional<PushMessage> openLine(const std::string& line, std::string_view keyBytes) {
  const auto envelope = PushEnvelope::parsePayload(line);
  if (!envelope) return std::nullopt;
  const auto opened =
      PushCrypto::open(*envelope, platform::SymmetricKey(platform::bytesOf(keyBytes)),
                       std::chrono::system_clock::now());
  if (!opened) return std::nullopt;
  return *opened;
}

std::string errorOf(const std::string& line) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(line, ec);
  if (ec || !value.is_object() || value.as_object().size() != 1 ||
      !value.as_object().contains("error"))
    return "<not an error line>";
  return text(value.at("error"));
}

class CliSealLinesTest : public ::testing::Test {
 protected:
  std::vector<std::string> sealArgs() const {
    return {"seal", "--lines", "--key-id", "k1", "--key-file", keyFile};
  }

  NorvoPush cli;
  std::string keyFile = cli.keyFile("k1.key", kKeyBytes);
};

TEST_F(CliSealLinesTest, AnswersEveryLineInOrderAndGoesOnAfterBadOnes) {
  PushMessage fresh = sampleMessage();
  fresh.at = secondsNow();
  PushMessage unstamped = sampleMessage();
  unstamped.at.reset();
  unstamped.title = "Ça va? 你好 مرحبا";
  PushMessage notAServer = fresh;
  notAServer.origin = "mailto:ops@example.com";

  struct Line {
    std::string text;
    std::string error;  // empty: the line seals
  };
  const std::vector<Line> lines = {
      {fresh.toJson(), ""},
      {"not json", "not JSON"},
      {"", "empty line"},
      {R"({"title":"T","body":"B"})", "not a message"},
      {"[1,2]", "not a message"},
      {notAServer.toJson(), "not sealed: originNotServerURL"},
      {unstamped.toJson() + "\r", ""},
      {"{\"title\":\"" + std::string(70'000, 'x') + "\",\"body\":\"B\",\"origin\":\"https://a\"}",
       "line longer than 65536 bytes"},
      {"{\"title\":\"\xff\",\"body\":\"B\",\"origin\":\"https://a\"}", "not JSON"},
      {fresh.toJson(), ""},  // the last line, without a line break
  };
  std::string input;
  for (const Line& line : lines) input += line.text + "\n";
  input.pop_back();

  const std::int64_t before = secondsNow();
  const RunResult sealed = cli(sealArgs(), input);
  const std::int64_t after = secondsNow();
  EXPECT_EQ(sealed.status, 2) << "some lines were refused";
  EXPECT_EQ(sealed.err, "");
  const std::vector<std::string> answers = sealed.lines();
  ASSERT_EQ(answers.size(), lines.size()) << sealed.out.substr(0, 2000);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    if (!lines[i].error.empty()) {
      EXPECT_TRUE(errorOf(answers[i]).starts_with(lines[i].error)) << answers[i];
      continue;
    }
    const auto opened = openLine(answers[i], kKeyBytes);
    ASSERT_TRUE(opened.has_value()) << answers[i];
    nonces.insert(text(boost::json::parse(answers[i]).at("jam").at("n")));
    if (!lines[i].text.starts_with(unstamped.toJson())) {
      EXPECT_EQ(*opened, fresh);
      continue;
    }
    ASSERT_TRUE(opened->at.has_value()) << "a message without at is stamped";
    EXPECT_GE(*opened->at, before);
    EXPECT_LE(*opened->at, after);
    PushMessage expected = unstamped;
    expected.at = opened->at;
    EXPECT_EQ(*opened, expected);
  }
  EXPECT_EQ(nonces.size(), 3u) << "a fresh nonce for every line";
}

TEST_F(CliSealLinesTest, ExitsZeroWhenEveryLineSealsAndNothingForNoInput) {
  PushMessage fresh = sampleMessage();
  fresh.at = secondsNow();
  const RunResult sealed = cli(sealArgs(), fresh.toJson() + "\n" + fresh.toJson() + "\n");
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(sealed.lines().size(), 2u);
  const RunResult empty = cli(sealArgs(), "");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

TEST_F(CliSealLinesTest, RefusesAGivenNonceSinceItWouldSealEveryLineWithIt) {
  std::vector<std::string> args = sealArgs();
  args.insert(args.end(), {"--nonce-base64", platform::base64Encode(platform::Bytes(12, 7))});
  const RunResult sealed = cli(args, sampleMessage().toJson() + "\n");
  EXPECT_EQ(sealed.status, 2);
  EXPECT_EQ(sealed.out, "");
  EXPECT_NE(sealed.err.find("--nonce-base64 cannot be used with --lines"), std::string::npos)
      << sealed.err;
}

// The tool with its random source failing after `draws` draws of OpenSSL's generator; each
// draw gives the nonces of 256 seals.
RunResult sealWithFailingRandom(const NorvoPush& cli, const std::vector<std::string>& args,
                                const std::string& input, int draws) {
  std::vector<std::string> all{"--keychain", cli.keychain()};
  all.insert(all.end(), args.begin(), args.end());
  const char* asan = std::getenv("ASAN_OPTIONS");
  return run(
      binary(), all, input,
      {{"LD_PRELOAD", NORVO_FAILING_RANDOM},
       {"NORVO_TEST_RANDOM_DRAWS", std::to_string(draws)},
       // The sanitizer's runtime would otherwise insist on being loaded first.
       {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
}

TEST_F(CliSealLinesTest, WritesWhatWasSealedBeforeTheRandomSourceFailedThenSaysSo) {
  PushMessage fresh = sampleMessage();
  fresh.at = secondsNow();
  constexpr std::size_t kLines = 300, kSealable = 256;
  std::string input;
  for (std::size_t i = 0; i < kLines; ++i) input += fresh.toJson() + "\n";

  const RunResult sealed = sealWithFailingRandom(cli, sealArgs(), input, 1);
  EXPECT_EQ(sealed.status, 4) << sealed.err;
  const std::vector<std::string> answers = sealed.lines();
  ASSERT_EQ(answers.size(), kSealable + 1) << sealed.err;
  for (std::size_t i = 0; i < kSealable; ++i)
    ASSERT_EQ(openLine(answers[i], kKeyBytes), fresh) << "line " << i + 1;
  EXPECT_EQ(errorOf(answers[kSealable]), "not sealed: randomSourceFailed");
  EXPECT_EQ(sealed.err,
            "norvo-push: the system's random source failed; sealing stopped after 256 "
            "messages\n");
}

TEST_F(CliSealLinesTest, OneMessageWithoutRandomBytesIsASystemFailureInWords) {
  const RunResult sealed = sealWithFailingRandom(
      cli, {"seal", "--key-id", "k1", "--key-file", keyFile}, sampleMessage().toJson(), 0);
  EXPECT_EQ(sealed.status, 4) << sealed.err;
  EXPECT_EQ(sealed.out, "");
  EXPECT_EQ(sealed.err, "norvo-push: not sealed: the system's random source failed\n");
}

// A child process whose standard input stays open: a line is written, its answer read, and only
// then the next line, as a server that waits for each payload does.
class Conversation {
 public:
  explicit Conversation(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> all{binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Writes one line and waits for one answer line.
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    std::string answer;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  /// Closes the input and gives the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

TEST_F(CliSealLinesTest, ReadsTheKeyOnceAndAnswersEachLineBeforeTheInputEnds) {
  PushMessage fresh = sampleMessage();
  fresh.at = secondsNow();
  std::vector<std::string> args{"--keychain", cli.keychain()};
  for (const std::string& arg : sealArgs()) args.push_back(arg);
  Conversation conversation(args);

  EXPECT_EQ(openLine(conversation.ask(fresh.toJson()), kKeyBytes), fresh);
  // The key file replaced, then removed, while the batch runs: the key read at the start seals on.
  std::filesystem::remove(keyFile);
  cli.keyFile("k1.key", "another key, also thirty-two by.");
  EXPECT_EQ(openLine(conversation.ask(fresh.toJson()), kKeyBytes), fresh);
  std::filesystem::remove(keyFile);
  EXPECT_EQ(errorOf(conversation.ask("{}")).substr(0, 13), "not a message");
  EXPECT_EQ(openLine(conversation.ask(fresh.toJson()), kKeyBytes), fresh);
  EXPECT_EQ(conversation.finish(), 2);
}

}  // namespace
}  // namespace norvo::cli::testing
