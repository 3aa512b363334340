// Tells whether libsecret is mapped into this process before a keyring store is made, after
// one is made, and after its first read: one line each, "no" or "yes". A program that links
// the store but never makes one must not carry libsecret and GLib in memory.

#include <cstdio>
#include <fstream>
#include <string>

#include "norvo/push/secret_service_key_store.hpp"

namespace {

const char* libsecretMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libsecret-1.so") != std::string::npos) return "yes";
  return "no";
}

}  // namespace

int main() {
  std::printf("before: %s\n", libsecretMapped());
  norvo::SecretServicePushKeyStore store(std::nullopt);
  std::printf("made: %s\n", libsecretMapped());
  (void)store.device("https://chat.example.com");
  std::printf("read: %s\n", libsecretMapped());
  return 0;
}
