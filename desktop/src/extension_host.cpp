#include "norvo/desktop/extension_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "norvo/desktop/bundle_location.hpp"
#include "norvo/platform/bundle.hpp"
#include "norvo/platform/secret_json.hpp"
#include "norvo/support/json_read.hpp"

namespace norvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How often the child's resident size is looked at while it works.
constexpr std::chrono::milliseconds kMemoryCheckInterval{10};
// An answer line is a content's JSON form: a few kilobytes. Far more is not an answer.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
// The answer is a content whose userInfo is the payload: one level deeper than the deepest
// payload the extension reads.
constexpr std::size_t kMaxAnswerDepth = support::maxJsonDepth + 1;

// One write of as much of `bytes` as the pipe takes now: the bytes written (0 when it is
// full), or the error number.
std::expected<std::size_t, int> writeSome(int fileDescriptor, std::string_view bytes) noexcept {
  for (;;) {
    const ssize_t written = ::write(fileDescriptor, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::string secondsText(std::chrono::duration<double> seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds.count());
  return text;
}

std::expected<platform::NotificationContent, ExtensionFailure> contentFromAnswer(
    std::string_view line) {
  // The answer holds the decrypted text: the parsed document's memory is wiped too.
  platform::WipingJsonMemory memory;
  boost::json::parse_options options = support::jsonParseOptions();
  options.max_depth = kMaxAnswerDepth;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec, memory.storage(), options);
  if (ec || !value.is_object() || value.get_object().contains("error"))
    return std::unexpected(ExtensionFailure::badAnswer);
  auto content = platform::NotificationContent::fromJson(value);
  if (!content) return std::unexpected(ExtensionFailure::badAnswer);
  return std::move(*content);
}

}  // namespace

std::expected<std::filesystem::path, std::string> bundleExecutable(
    const std::filesystem::path& bundle) {
  // A folder that is no bundle at all is told as such, not as a missing key.
  if (auto folder = checkBundleFolder(bundle); !folder) return std::unexpected(folder.error());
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
    : executable_(std::move(executable)), limits_(limits), answers_(kMaxAnswerBytes) {}

ExtensionHost::~ExtensionHost() { endChild(); }

bool ExtensionHost::startChild() {
  auto input = support::makePipe();
  if (!input) return false;
  auto output = support::makePipe();
  if (!output) return false;
  support::ChildOptions options;
  options.arguments = {executable_.string(), "--time-budget", secondsText(limits_.timeBudget)};
  options.standardInput = input->readEnd.get();
  options.standardOutput = output->writeEnd.get();
  // Its own process group, so that ending it also ends anything it started.
  options.ownProcessGroup = true;
  // A child that stops reading must not stop the host: the payload goes in as the pipe takes
  // it, within the time budget.
  const int flags = ::fcntl(input->writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(input->writeEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  auto child = support::ChildProcess::start(options);
  if (!child) return false;
  child_ = std::move(*child);
  toChild_ = std::move(input->writeEnd);
  fromChild_ = std::move(output->readEnd);
  answers_ = support::LineReader(kMaxAnswerBytes);
  ++started_;
  return true;
}

void ExtensionHost::endChild() {
  toChild_.reset();
  fromChild_.reset();
  child_.reset();  // killed, with its group, and reaped
  answers_ = support::LineReader(kMaxAnswerBytes);
}

bool ExtensionHost::childAlive() {
  if (!child_) return false;
  if (!child_->ended()) return true;
  // Not reaped yet, so its group is still its own: ending it also ends what it left there.
  endChild();
  return false;
}

std::size_t ExtensionHost::childResidentBytes() const {
  // statm's second field: resident pages.
  if (!child_) return 0;
  std::ifstream statm("/proc/" + std::to_string(child_->pid()) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<std::string_view, ExtensionFailure> ExtensionHost::awaitLine(std::string_view payload,
                                                                           const Waiting& waiting) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           limits_.timeBudget + limits_.grace);
  for (;;) {
    std::string_view line;
    const auto status = answers_.next(line);
    // An answer before it took the whole payload is out of step with its input.
    if (status == support::LineStatus::line)
      return payload.empty() ? std::expected<std::string_view, ExtensionFailure>(line)
                             : std::unexpected(ExtensionFailure::badAnswer);
    if (status == support::LineStatus::tooLong || answers_.overflowing())
      return std::unexpected(ExtensionFailure::badAnswer);
    if (childResidentBytes() > limits_.memoryLimitBytes)
      return std::unexpected(ExtensionFailure::overMemoryLimit);
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(ExtensionFailure::timedOut);

    auto wake = std::min(deadline, now + kMemoryCheckInterval);
    if (waiting.deadline) wake = std::min(wake, std::max(now, waiting.deadline()));
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    // A descriptor of -1 is left out of the poll: the payload's pipe once it is all written.
    pollfd fds[3] = {{fromChild_.get(), POLLIN, 0},
                     {payload.empty() ? -1 : toChild_.get(), POLLOUT, 0},
                     {waiting.fd, waiting.events, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(ExtensionFailure::exited);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const auto got = answers_.readFrom(fromChild_.get());
      if (got ? *got == 0 : got.error() != EAGAIN) return std::unexpected(ExtensionFailure::exited);
    }
    if (ready > 0 && fds[1].revents != 0) {
      const auto written = writeSome(toChild_.get(), payload);
      if (!written) return std::unexpected(ExtensionFailure::exited);
      payload.remove_prefix(*written);
    }
    const bool served = waiting.fd >= 0 && ready > 0 && fds[2].revents != 0;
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
  auto answer = awaitLine(line, waiting);
  if (!answer) {
    endChild();
    return std::unexpected(answer.error());
  }
  // The answer holds the decrypted text; it stays in the reader's memory, which is wiped.
  auto content = contentFromAnswer(*answer);
  if (!content) endChild();  // out of step with its input: start over
  return content;
}

}  // namespace norvo::desktop
