#include "norvo/platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

namespace norvo::platform {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
using FetchedCipher = std::unique_ptr<EVP_CIPHER, CipherDeleter>;

// Fetched once per process: naming a cipher by its legacy getter makes OpenSSL 3 look the
// implementation up in the provider's tables on every initialisation, which costs about as
// much as the AES-GCM of a whole notification. Null for other key lengths, or when the
// provider has no implementation.
const EVP_CIPHER* gcmCipherFor(std::size_t keyBytes) noexcept {
  switch (keyBytes) {
    case 16: {
      static const FetchedCipher aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
      return aes128.get();
    }
    case 24: {
      static const FetchedCipher aes192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
      return aes192.get();
    }
    case 32: {
      static const FetchedCipher aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
      return aes256.get();
    }
    default:
      return nullptr;
  }
}

// The nonce length AES-GCM takes without being told (96 bits).
constexpr std::size_t kDefaultNonceLength = 12;

// EVP takes int lengths; anything that does not fit is refused rather than truncated.
bool fitsInt(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

// OpenSSL wants a non-null pointer even for zero-length input.
const unsigned char* dataOrEmpty(ByteView bytes) noexcept {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// Sets up cipher, nonce length, key and nonce for one direction.
std::expected<CipherCtx, CryptoError> startGcm(const SymmetricKey& key, ByteView nonce,
                                               bool encrypt) {
  const std::size_t keyBytes = key.secretBytes().size();
  if (keyBytes != 16 && keyBytes != 24 && keyBytes != 32)
    return std::unexpected(CryptoError::invalidKeySize);
  const EVP_CIPHER* cipher = gcmCipherFor(keyBytes);
  if (cipher == nullptr) return std::unexpected(CryptoError::internal);  // provider missing
  if (nonce.empty() || !fitsInt(nonce.size())) return std::unexpected(CryptoError::invalidNonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::internal);
  const int enc = encrypt ? 1 : 0;
  // The standard nonce needs no length set first: cipher, key and nonce in one step.
  if (nonce.size() == kDefaultNonceLength) {
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.secretBytes().data(), nonce.data(),
                          enc) != 1)
      return std::unexpected(CryptoError::invalidNonce);
    return ctx;
  }
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1)
    return std::unexpected(CryptoError::internal);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1)
    return std::unexpected(CryptoError::invalidNonce);
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.secretBytes().data(), nonce.data(), enc) !=
      1)
    return std::unexpected(CryptoError::invalidNonce);
  return ctx;
}

bool addAad(EVP_CIPHER_CTX* ctx, ByteView aad) noexcept {
  if (aad.empty()) return true;
  if (!fitsInt(aad.size())) return false;
  int outLength = 0;
  return EVP_CipherUpdate(ctx, nullptr, &outLength, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

std::optional<SymmetricKey> SymmetricKey::random(std::size_t byteCount) {
  SecretBytes bytes(byteCount);
  if (byteCount != 0 && RAND_bytes(bytes.data(), static_cast<int>(byteCount)) != 1)
    return std::nullopt;
  return SymmetricKey(std::move(bytes));
}

bool SymmetricKey::operator==(const SymmetricKey& other) const noexcept {
  return constantTimeEqual(bytes_, other.bytes_);
}

std::string_view name(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::invalidKeySize:
      return "invalidKeySize";
    case CryptoError::invalidNonce:
      return "invalidNonce";
    case CryptoError::authenticationFailure:
      return "authenticationFailure";
    case CryptoError::internal:
      return "internal";
  }
  return "internal";
}

std::expected<Bytes, CryptoError> aesGcmSeal(const SymmetricKey& key, ByteView nonce,
                                             ByteView plaintext, ByteView aad) {
  if (!fitsInt(plaintext.size())) return std::unexpected(CryptoError::internal);
  auto ctx = startGcm(key, nonce, /*encrypt=*/true);
  if (!ctx) return std::unexpected(ctx.error());
  if (!addAad(ctx->get(), aad)) return std::unexpected(CryptoError::internal);

  Bytes out(plaintext.size() + aesGcmTagLength);
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::internal);
  int finalWritten = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + written, &finalWritten) != 1)
    return std::unexpected(CryptoError::internal);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagLength),
                          out.data() + plaintext.size()) != 1)
    return std::unexpected(CryptoError::internal);
  return out;
}

std::expected<SecretBytes, CryptoError> aesGcmOpen(const SymmetricKey& key, ByteView nonce,
                                                   ByteView ciphertext, ByteView tag,
                                                   ByteView aad) {
  if (tag.size() != aesGcmTagLength) return std::unexpected(CryptoError::authenticationFailure);
  if (!fitsInt(ciphertext.size())) return std::unexpected(CryptoError::internal);
  auto ctx = startGcm(key, nonce, /*encrypt=*/false);
  if (!ctx) return std::unexpected(ctx.error());
  if (!addAad(ctx->get(), aad)) return std::unexpected(CryptoError::internal);

  // The plaintext is in a wiping buffer: if the tag fails below, it is wiped as it is freed.
  SecretBytes plaintext(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx->get(), plaintext.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1)
    return std::unexpected(CryptoError::internal);
  // EVP wants a writable tag buffer; copy it rather than cast away const.
  std::array<std::uint8_t, aesGcmTagLength> expectedTag{};
  std::copy(tag.begin(), tag.end(), expectedTag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expectedTag.size()),
                          expectedTag.data()) != 1)
    return std::unexpected(CryptoError::internal);
  int finalWritten = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), plaintext.data() + written, &finalWritten) != 1)
    return std::unexpected(CryptoError::authenticationFailure);
  return plaintext;
}

std::array<std::uint8_t, 32> hmacSha256(const SymmetricKey& key, ByteView data) {
  std::array<std::uint8_t, 32> code{};
  unsigned int length = 0;
  const ByteView keyBytes = key.secretBytes();
  // HMAC() fails only when OpenSSL cannot allocate (or for a key beyond 2 GiB); there is no
  // keyed value to return then, so it is reported like any other allocation failure.
  if (!fitsInt(keyBytes.size()) ||
      HMAC(EVP_sha256(), dataOrEmpty(keyBytes), static_cast<int>(keyBytes.size()),
           dataOrEmpty(data), data.size(), code.data(), &length) == nullptr)
    throw std::bad_alloc();
  return code;
}

std::optional<Bytes> randomBytes(std::size_t count) {
  Bytes bytes(count);
  if (count != 0 && (!fitsInt(count) || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1))
    return std::nullopt;
  return bytes;
}

namespace {

// Fills `bytes` from the kernel's generator; false when it fails.
bool fillFromKernel(std::span<std::uint8_t> bytes) noexcept {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// The UUID text of 16 random bytes, marked as version 4 of the RFC 4122 variant.
std::string uuidText(std::span<std::uint8_t, 16> bytes, HexCase letters) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the variant of RFC 4122
  const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::optional<std::string> randomUuid(HexCase letters) {
  std::array<std::uint8_t, 16> bytes{};
  if (!fillFromKernel(bytes)) return std::nullopt;
  return uuidText(bytes, letters);
}

std::optional<std::string> UuidSource::next(HexCase letters) {
  if (used_ == block_.size()) {
    if (!fillFromKernel(block_)) return std::nullopt;
    used_ = 0;
  }
  const std::span<std::uint8_t, 16> bytes(block_.data() + used_, 16);
  used_ += 16;
  return uuidText(bytes, letters);
}

bool startCryptoWithoutConfiguration() noexcept {
  // Reading the configuration is what pulls in the configuration parser, the engines and the
  // error texts of every subsystem; AES-GCM, HMAC and the generator need none of them. Nor is
  // anything freed piece by piece at exit: the process ends there and hands it all back at once.
  constexpr std::uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                    OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                                    OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;
  return OPENSSL_init_crypto(options, nullptr) == 1;
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvo::platform
