/*
 * Builds deterministic test messages, keys and devices, and performs AES-256-GCM directly on
 * OpenSSL for comparison with the library. A message goes from typicalMessage to sealOrDie, which
 * serialises it to JSON and encrypts it with PushCrypto. rawOpen and rawSeal share one cached
 * cipher but create a new context per call. They report failure as false, whereas a failed library
 * seal or cipher fetch aborts the process.
 */
#include "bench_support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "norvo/push/crypto.hpp"

namespace norvo::bench {
namespace {

// Being noreturn lets callers use a checked result straight after the test, with no further
// branch.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what);
  std::abort();
}

}  // namespace

PushMessage typicalMessage(std::chrono::system_clock::time_point sentAt) {
  // Drops the fraction of a second: 1700000000.9 s becomes 1700000000.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(sentAt.time_since_epoch()).count();
  return PushMessage{
      .title = "Dana Whitfield",
      .body =
          "Can you take a look at the release notes before five? I left two questions in "
          "the draft about the migration step.",
      .conversation = "c-4f1a9b2e",
      .kind = "message",
      .origin = std::string(kOrigin),
      .at = static_cast<std::int64_t>(seconds),
  };
}

platform::SymmetricKey keyFilledWith(std::uint8_t fill) {
  platform::SecretBytes bytes(32, fill);
  return platform::SymmetricKey(std::move(bytes));
}

PushDevice deviceFor(std::string origin, std::string keyID, std::uint8_t fill) {
  // Members initialise in the order written, so the id copies origin before the later move empties
  // it.
  return PushDevice{.id = "device-" + origin,
                    .keyID = std::move(keyID),
                    .key = platform::SecretBytes(32, fill),
                    .origin = std::move(origin),
                    .token = "a3f9c2e1b7d84f6a9e0c5b2d7f1a4e8c3b6d9f2a5c8e1b4d7f0a3c6e9b2d5f8a"};
}

PushEnvelope sealOrDie(const PushMessage& message, std::string_view keyID,
                       const platform::SymmetricKey& key, platform::ByteView nonce) {
  const std::string plaintext = message.toJson();
  auto envelope = PushCrypto::seal(platform::bytesOf(plaintext), keyID, key, nonce);
  if (!envelope) die("sealing the typical message");
  return std::move(*envelope);
}

EVP_CIPHER* aes256Gcm() {
  // The static owns the cipher until exit, so callers borrow the pointer and must not free it.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) die("fetching AES-256-GCM");
  return cipher.get();
}

bool rawOpen(platform::ByteView key, platform::ByteView nonce, platform::ByteView sealed,
             platform::ByteView aad, std::uint8_t* out) {
  constexpr std::size_t tagLength = 16;
  // The length test must precede the subtraction below: with 10 bytes, 10 - 16 would wrap to a
  // huge unsigned size. Exactly 16 bytes passes as an empty ciphertext.
  if (sealed.size() < tagLength || key.size() != 32 || nonce.size() != PushCrypto::nonceLength)
    return false;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto encrypted = sealed.first(sealed.size() - tagLength);
  std::array<std::uint8_t, tagLength> tag{};
  std::copy(sealed.end() - tagLength, sealed.end(), tag.begin());
  int written = 0;
  int finalWritten = 0;
  // The && chain stops at the first failure and fixes the order: AAD (null output) before
  // ciphertext, and the tag before the final call that checks it. Plaintext reaches out before
  // that check, so callers must ignore out when the result is false.
  return EVP_DecryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &written, encrypted.data(),
                           static_cast<int>(encrypted.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength),
                             tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + written, &finalWritten) == 1;
}

bool rawSeal(platform::ByteView key, platform::ByteView nonce, platform::ByteView plaintext,
             platform::ByteView aad, std::uint8_t* out) {
  constexpr int tagLength = 16;
  if (key.size() != 32 || nonce.size() != PushCrypto::nonceLength) return false;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int written = 0;
  int finalWritten = 0;
  // The tag exists only after the final call, so it is fetched last and written behind the
  // ciphertext, which is as long as the plaintext: 200 bytes put it at offsets 200 to 215, where
  // rawOpen looks for it.
  return EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, out + plaintext.size()) ==
             1;
}

}  // namespace norvo::bench
