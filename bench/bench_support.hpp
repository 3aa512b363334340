#pragma once

// Inputs shared by the benchmarks and the payload generator: one typical message, its key,
// and the raw AES-256-GCM floor the library's figures are compared against.

#include <openssl/evp.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/message.hpp"

namespace norvo::bench {

/// The origin every typical message and its device name.
inline constexpr std::string_view kOrigin = "https://chat.example.com";
inline constexpr std::string_view kKeyID = "k1";

/// A message of the size a chat notification has: a name, a sentence or two, a
/// conversation id, a kind, the origin and the sending time.
PushMessage typicalMessage(std::chrono::system_clock::time_point sentAt);

/// A 256-bit key whose bytes are all `fill` (benchmarks only; never a real key).
platform::SymmetricKey keyFilledWith(std::uint8_t fill);

/// A device registration for `origin` whose key is `keyFilledWith(fill)`.
PushDevice deviceFor(std::string origin, std::string keyID, std::uint8_t fill);

/// Seals `message` as its JSON under `key` with `nonce`; aborts on failure (bench set-up).
PushEnvelope sealOrDie(const PushMessage& message, std::string_view keyID,
                       const platform::SymmetricKey& key, platform::ByteView nonce);

// ---- The floor: AES-256-GCM through OpenSSL EVP and nothing else. ----

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};

/// AES-256-GCM fetched once, as a careful direct user of EVP does.
EVP_CIPHER* aes256Gcm();

/// One-shot open of `sealed` (ciphertext then 16-byte tag) into `out` (at least as long as the
/// ciphertext): a fresh context, key, nonce, AAD, decrypt, tag check. False when it fails.
bool rawOpen(platform::ByteView key, platform::ByteView nonce, platform::ByteView sealed,
             platform::ByteView aad, std::uint8_t* out);

/// One-shot seal of `plaintext` into `out` (plaintext length + 16 bytes).
bool rawSeal(platform::ByteView key, platform::ByteView nonce, platform::ByteView plaintext,
             platform::ByteView aad, std::uint8_t* out);

}  // namespace norvo::bench
