#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "norvo/platform/base64.hpp"
#include "norvo/platform/bytes.hpp"

extern char** environ;

namespace norvo::cli::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sends `input` and collects both outputs together, so that no pipe fills up and blocks.
void pump(int in, int out, int err, std::string_view input, RunResult& result) {
  if (input.empty()) closeFd(in);
  char buffer[65536];
  while (out >= 0 || err >= 0) {
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (in >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 || input.empty()) closeFd(in);
    }
    int* readers[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (*readers[i] < 0 || (fds[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(*readers[i], buffer, sizeof buffer);
      if (n > 0)
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        closeFd(*readers[i]);
    }
  }
  closeFd(in);
}

}  // namespace

boost::json::value RunResult::json() const {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(out, ec);
  if (ec) return nullptr;
  return value;
}

std::vector<std::string> RunResult::lines() const {
  std::vector<std::string> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::string text(const boost::json::value& value) {
  if (!value.is_string()) return "<not a string>";
  return std::string(value.get_string());
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::string_view input, const std::vector<std::pair<std::string, std::string>>& env) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("NORVO_KEYCHAIN=")) continue;
    bool overridden = false;
    for (const auto& [name, value] : env) overridden = overridden || text.starts_with(name + "=");
    if (!overridden) envStrings.emplace_back(text);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  // A child that exits before reading all its input must not kill us with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  RunResult result;
  pump(inPipe[1], outPipe[0], errPipe[0], input, result);
  ::sigaction(SIGPIPE, &previous, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "norvo-push-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view text,
               std::filesystem::perms mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  std::filesystem::permissions(path, mode);
}

NorvoPush::NorvoPush() = default;

RunResult NorvoPush::operator()(const std::vector<std::string>& args,
                                std::string_view input) const {
  std::vector<std::string> all{"--keychain", keychain()};
  all.insert(all.end(), args.begin(), args.end());
  return run(binary(), all, input);
}

RunResult NorvoPush::extension(std::string_view input) const {
  return run(extensionBinary(), {}, input, {{"NORVO_KEYCHAIN", keychain()}});
}

std::string NorvoPush::keyFile(std::string_view name, std::string_view bytes) const {
  const auto path = dir_ / name;
  writeFile(path, platform::base64Encode(platform::bytesOf(bytes)) + "\n");
  return path.string();
}

PushMessage sampleMessage() {
  return PushMessage{/*title=*/"Dana in #launch",
                     /*body=*/"Ship it?",
                     /*conversation=*/"c-42",
                     /*kind=*/"message",
                     /*origin=*/std::string(kOrigin),
                     /*at=*/kSentAt};
}

std::string CliTest::registerDevice(std::string_view id, std::string_view origin,
                                    std::string_view keyID, std::string_view keyBytes) {
  const std::string keyFile = cli.keyFile(std::string(id) + ".key", keyBytes);
  const RunResult added =
      cli({"device", "add", "--id", std::string(id), "--origin", std::string(origin), "--key-id",
           std::string(keyID), "--key-file", keyFile});
  EXPECT_EQ(added.status, 0) << added.err;
  return keyFile;
}

std::string CliTest::seal(const PushMessage& message, std::string_view keyID,
                          const std::string& keyFile) {
  const RunResult sealed =
      cli({"seal", "--key-id", std::string(keyID), "--key-file", keyFile}, message.toJson());
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  return sealed.out;
}

std::string binary() { return NORVO_PUSH_BINARY; }
std::string extensionBinary() { return NORVO_EXTENSION_BINARY; }

}  // namespace norvo::cli::testing
