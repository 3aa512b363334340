#include "norvo/platform/bytes.hpp"

#include <openssl/crypto.h>

namespace norvo::platform {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace norvo::platform
