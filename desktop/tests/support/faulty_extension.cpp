// A stand-in extension for the host's tests that fails on request, the way a real one can:
// a payload whose "fault" is "crash" ends the process with a signal, "hang" stops it
// answering, "grow" makes it touch "growMiB" MiB of memory and then stop answering, "orphan"
// starts a process in its group that outlives it (its id written to the file "pidFile"),
// answers and exits. Any other payload is answered with its content as it arrived, with the
// body "served", so a test can tell an answer of this process from the host's own fallback.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "norvo/platform/payload_content.hpp"

namespace {

[[noreturn]] void stopAnswering() {
  for (;;) ::pause();
}

// A process left behind in this one's group, with no hold on its pipes, so that only the
// group tells the host it is there. Its id goes to `pidFile`.
void leaveOrphan(const std::string& pidFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    stopAnswering();
  }
  std::ofstream(pidFile) << pid << '\n';
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
      std::cout << "{\"error\":\"not a payload\"}" << std::endl;
      continue;
    }
    const boost::json::object& payload = value.get_object();
    const boost::json::value* fault = payload.if_contains("fault");
    if (fault != nullptr && fault->is_string()) {
      if (fault->get_string() == "crash") ::raise(SIGSEGV);
      if (fault->get_string() == "hang") stopAnswering();
      if (fault->get_string() == "grow") {
        std::size_t mib = 64;
        if (const auto* size = payload.if_contains("growMiB"); size != nullptr && size->is_int64())
          mib = static_cast<std::size_t>(size->get_int64());
        std::vector<char> memory(mib << 20);
        std::memset(memory.data(), 1, memory.size());
        stopAnswering();
      }
    }
    const bool orphan = fault != nullptr && fault->is_string() && fault->get_string() == "orphan";
    if (const auto* file = payload.if_contains("pidFile");
        orphan && file != nullptr && file->is_string())
      leaveOrphan(std::string(file->get_string()));
    auto content = norvo::platform::contentFromPayload(payload);
    content.body = "served";
    std::cout << boost::json::serialize(std::move(content).toJson()) << std::endl;
    if (orphan) return 0;
  }
  return 0;
}
