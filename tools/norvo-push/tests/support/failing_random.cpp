// Preloaded into norvo-push by tests: OpenSSL's random source failing part way, as it does
// when the system's generator cannot be read. The first NORVO_TEST_RANDOM_DRAWS calls of
// RAND_bytes are passed on to OpenSSL; every later call fails. (OpenSSL draws from the kernel
// only to seed itself, so failing the kernel's generator later would not reach RAND_bytes.)

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

extern "C" int RAND_bytes(unsigned char* bytes, int count) {
  using RandBytes = int (*)(unsigned char*, int);
  static const auto real = reinterpret_cast<RandBytes>(::dlsym(RTLD_NEXT, "RAND_bytes"));
  static const long allowed = [] {
    const char* text = std::getenv("NORVO_TEST_RANDOM_DRAWS");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static std::atomic<long> calls{0};
  if (calls.fetch_add(1) >= allowed || real == nullptr) return 0;
  return real(bytes, count);
}
