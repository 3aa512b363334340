// Another process of the user on the keyring store: after its standard input closes (so that
// several start together), saves versions FIRST..LAST of ORIGIN's device, reading the device
// back after each save. Exit status: 0 every read was a whole version, 1 a read was not
// (torn, missing or doubled), 2 a save failed, 3 usage.
//   secret_service_peer ACCESS_GROUP ORIGIN FIRST LAST

#include <unistd.h>

#include <cerrno>
#include <string>

#include "norvo/push/secret_service_key_store.hpp"
#include "secret_service_versions.hpp"

int main(int argc, char** argv) {
  using namespace norvo;
  if (argc != 5) return 3;
  const std::string origin = argv[2];
  const int first = std::stoi(argv[3]);
  const int last = std::stoi(argv[4]);
  for (char byte = 0;;) {
    const auto got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  SecretServicePushKeyStore store{std::string(argv[1])};
  for (int n = first; n <= last; ++n) {
    if (!store.save(testing::versionOf(origin, n))) return 2;
    const auto device = store.device(origin);
    if (!device || !testing::isSomeVersionOf(*device, origin)) return 1;
    const auto all = store.devices(testing::versionKeyID);
    if (all.size() != 1 || !testing::isSomeVersionOf(all.front(), origin)) return 1;
  }
  return 0;
}
