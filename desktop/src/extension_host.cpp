#include "norvo/desktop/extension_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <vector>

#include "detail/write_all.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/bytes.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How often the child's resident size is looked at while it works.
constexpr std::chrono::milliseconds kMemoryCheckInterval{10};
// An answer line is a content's JSON form: a few kilobytes. Far more is not an answer.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

using detail::writeAll;

std::string secondsText(std::chrono::duration<double> seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds.count());
  return text;
}

std::expected<platform::NotificationContent, ExtensionFailure> contentFromAnswer(
    std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object() || value.get_object().contains("error"))
    return std::unexpected(ExtensionFailure::badAnswer);
  auto content = platform::NotificationContent::fromJson(value);
  if (!content) return std::unexpected(ExtensionFailure::badAnswer);
  return std::move(*content);
}

}  // namespace

std::expected<std::filesystem::path, std::string> bundleExecutable(
    const std::filesystem::path& bundle) {
  const auto plist = bundle / "Contents" / "Info.plist";
  const auto info = platform::Bundle::withInfoPlist(plist);
  const auto value = info.objectForInfoDictionaryKey("CFBundleExecutable");
  if (!value || value->string() == nullptr)
    return std::unexpected(plist.string() + " names no CFBundleExecutable");
  const std::string& name = *value->string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::unexpected(plist.string() + ": CFBundleExecutable is not a plain file name");
  auto executable = bundle / "Contents" / "MacOS" / name;
  if (::access(executable.c_str(), X_OK) != 0)
    return std::unexpected(executable.string() + " is not an executable file");
  return executable;
}

std::string_view name(ExtensionFailure failure) noexcept {
  switch (failure) {
    case ExtensionFailure::notStarted:
      return "notStarted";
    case ExtensionFailure::exited:
      return "exited";
    case ExtensionFailure::timedOut:
      return "timedOut";
    case ExtensionFailure::overMemoryLimit:
      return "overMemoryLimit";
    case ExtensionFailure::badAnswer:
      return "badAnswer";
  }
  return "unknown";
}

ExtensionHost::ExtensionHost(std::filesystem::path executable, ExtensionLimits limits)
    : executable_(std::move(executable)), limits_(limits) {}

ExtensionHost::~ExtensionHost() { endChild(); }

bool ExtensionHost::startChild() {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return false;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return false;
  }
  // Everything the child needs is made before fork: after it, only exec-safe calls.
  const std::string program = executable_.string();
  const std::string budget = secondsText(limits_.timeBudget);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--time-budget"),
                          const_cast<char*>(budget.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that ending it also ends anything it started.
    ::setpgid(0, 0);
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  if (pid < 0) {
    ::close(input[1]);
    ::close(output[0]);
    return false;
  }
  ::setpgid(pid, pid);  // also here, so that no kill can come before the child's own call
  pid_ = pid;
  toChild_ = input[1];
  fromChild_ = output[0];
  pending_.clear();
  ++started_;
  return true;
}

void ExtensionHost::endChild() {
  closeFd(toChild_);
  closeFd(fromChild_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pending_.clear();
}

bool ExtensionHost::childAlive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    pid_ = -1;  // reaped: nothing left to end but its pipes and its group
    endChild();
    return false;
  }
  return true;
}

std::size_t ExtensionHost::childResidentBytes() const {
  // statm's second field: resident pages.
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<std::string, ExtensionFailure> ExtensionHost::awaitLine(const Waiting& waiting) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           limits_.timeBudget + limits_.grace);
  char buffer[65536];
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (pending_.size() > kMaxAnswerBytes) return std::unexpected(ExtensionFailure::badAnswer);
    if (childResidentBytes() > limits_.memoryLimitBytes)
      return std::unexpected(ExtensionFailure::overMemoryLimit);
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(ExtensionFailure::timedOut);

    auto wake = std::min(deadline, now + kMemoryCheckInterval);
    if (waiting.deadline) wake = std::min(wake, std::max(now, waiting.deadline()));
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    pollfd fds[2] = {{fromChild_, POLLIN, 0}, {waiting.fd, waiting.events, 0}};
    const int ready = ::poll(fds, waiting.fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(ExtensionFailure::exited);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
        return std::unexpected(ExtensionFailure::exited);
      if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
    }
    const bool served = waiting.fd >= 0 && ready > 0 && fds[1].revents != 0;
    if (waiting.serve && (served || (waiting.deadline && Clock::now() >= waiting.deadline())))
      waiting.serve();
  }
}

std::expected<platform::NotificationContent, ExtensionFailure> ExtensionHost::deliver(
    std::string_view payload, const Waiting& waiting) {
  // A child that ended or grew while idle is replaced before the push, which it cannot cost.
  if (childAlive() && childResidentBytes() > limits_.memoryLimitBytes) endChild();
  if (!childAlive() && !startChild()) return std::unexpected(ExtensionFailure::notStarted);

  std::string line(payload);
  line += '\n';
  if (!writeAll(toChild_, line)) {
    endChild();
    return std::unexpected(ExtensionFailure::exited);
  }
  auto answer = awaitLine(waiting);
  if (!answer) {
    endChild();
    return std::unexpected(answer.error());
  }
  auto content = contentFromAnswer(*answer);
  // The answer held the decrypted text; it is in the content now, and goes with it.
  platform::wipe(answer->data(), answer->size());
  if (!content) endChild();  // out of step with its input: start over
  return content;
}

}  // namespace norvo::desktop
