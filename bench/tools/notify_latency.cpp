// Whole-process latency of the desktop host: from a payload line written to norvo-notify to
// the Notify call that shows it, beside the extension's own latency (a payload line written to
// the extension executable to its content line read back), one push at a time.
//
//   norvo-bench-notify-latency HOST BUNDLE PAYLOADS COUNT > latency.json
//
// This process is the notification server too: it owns org.freedesktop.Notifications on the
// session bus (DBUS_SESSION_BUS_ADDRESS, a private bus) and notes when each Notify arrives.
// Output: {"host": [...], "extension": [...]}, seconds per push, warm-up pushes left out.

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWarmUp = 20;
constexpr auto kGiveUp = std::chrono::seconds(30);

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::exit(1);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

void finish(Child& child) {
  ::close(child.in);
  ::close(child.out);
  ::waitpid(child.pid, nullptr, 0);
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
}

// Reads up to and including the next line break.
bool readLine(int fd, std::string& pending) {
  char buffer[65536];
  while (pending.find('\n') == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  pending.erase(0, pending.find('\n') + 1);
  return true;
}

// The notification server: counts Notify calls and notes when the last one came.
class Server {
 public:
  Server() : connection_(sdbus::createSessionBusConnection("org.freedesktop.Notifications")) {
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
    const char* interface = "org.freedesktop.Notifications";
    object_->registerMethod("GetCapabilities").onInterface(interface).implementedAs([] {
      return std::vector<std::string>{"actions", "body", "body-markup"};
    });
    object_->registerMethod("Notify").onInterface(interface).implementedAs(
        [this](const std::string&, const std::uint32_t&, const std::string&, const std::string&,
               const std::string&, const std::vector<std::string>&,
               const std::map<std::string, sdbus::Variant>&, const std::int32_t&) {
          std::lock_guard lock(mutex_);
          at_ = Clock::now();
          ++count_;
          changed_.notify_all();
          return static_cast<std::uint32_t>(count_);
        });
    object_->registerSignal("ActionInvoked")
        .onInterface(interface)
        .withParameters<std::uint32_t, std::string>();
    object_->registerSignal("NotificationClosed")
        .onInterface(interface)
        .withParameters<std::uint32_t, std::uint32_t>();
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~Server() { connection_->leaveEventLoop(); }

  // When Notify number `n` (from 1) came, or none after the give-up time.
  std::optional<Clock::time_point> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kGiveUp, [&] { return count_ >= n; })) return std::nullopt;
    return at_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;  // guarded by mutex_
  Clock::time_point at_;   // guarded by mutex_
};

void printSeconds(const char* name, const std::vector<double>& values, bool last) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < values.size(); ++i)
    std::printf("%s%.9f", i == 0 ? "" : ",", values[i]);
  std::printf("]%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: norvo-bench-notify-latency HOST BUNDLE PAYLOADS COUNT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string host = argv[1];
  const std::string bundle = argv[2];
  const std::size_t count = std::strtoul(argv[4], nullptr, 10);
  std::vector<std::string> payloads;
  std::ifstream file(argv[3]);
  for (std::string line; std::getline(file, line);) payloads.push_back(line);
  if (payloads.size() < count + kWarmUp) {
    std::fprintf(stderr, "norvo-bench-notify-latency: need %zu payload lines\n", count + kWarmUp);
    return 2;
  }

  // The extension by itself: line in, content line out.
  std::vector<double> extension;
  {
    Child child = spawn({bundle + "/Contents/MacOS/NorvoMacNotificationService"});
    std::string pending;
    for (std::size_t i = 0; i < count + kWarmUp; ++i) {
      const auto start = Clock::now();
      writeLine(child.in, payloads[i]);
      if (!readLine(child.out, pending)) return 1;
      if (i >= kWarmUp)
        extension.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    finish(child);
  }

  // The host: line in, Notify call at the server.
  std::vector<double> hosted;
  {
    Server server;
    Child child = spawn({host, "--bundle", bundle});
    for (std::size_t i = 0; i < count + kWarmUp; ++i) {
      const auto start = Clock::now();
      writeLine(child.in, payloads[i]);
      const auto shown = server.waitFor(i + 1);
      if (!shown) {
        std::fprintf(stderr, "norvo-bench-notify-latency: push %zu was not shown\n", i + 1);
        return 1;
      }
      if (i >= kWarmUp) hosted.push_back(std::chrono::duration<double>(*shown - start).count());
    }
    finish(child);
  }
  std::printf("{\n");
  printSeconds("host", hosted, false);
  printSeconds("extension", extension, true);
  std::printf("}\n");
  return 0;
}
