#pragma once

/// Symmetric keys, AES-GCM, HMAC-SHA-256 and random bytes, over OpenSSL 3 (EVP); random
/// identifiers. No primitive is implemented here; this only holds keys carefully and maps
/// errors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"

namespace norvo::platform {

/// A symmetric key. Its bytes are wiped when the key is destroyed or reassigned.
/// Thread safety: an immutable value; copies may be used on any thread.
class SymmetricKey {
 public:
  /// Takes a copy of `bytes`; any length, the empty one included.
  explicit SymmetricKey(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SymmetricKey(SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}

  /// A key of `byteCount` bytes from OpenSSL's generator, or none if it fails.
  static std::optional<SymmetricKey> random(std::size_t byteCount);

  /// Length of the key in bits.
  std::size_t bitCount() const noexcept { return bytes_.size() * 8; }

  /// The one way to the key bytes; grep for it when auditing where keys go.
  ByteView secretBytes() const noexcept { return bytes_; }

  /// Equal when the bytes are equal; compared in constant time.
  bool operator==(const SymmetricKey& other) const noexcept;

 private:
  SecretBytes bytes_;
};

/// Why an AES-GCM operation refused. Deliberately coarse: an authentication failure never
/// says more than that.
enum class CryptoError {
  invalidKeySize,         ///< AES takes 128-, 192- or 256-bit keys only
  invalidNonce,           ///< the primitive refused the nonce (the empty one, for example)
  authenticationFailure,  ///< the tag did not verify
  internal,               ///< OpenSSL failed for another reason (allocation, ...)
};

/// The text of a crypto error, for diagnostics; it never holds data.
std::string_view name(CryptoError error) noexcept;

/// Length of the AES-GCM tag produced and expected here, in bytes.
inline constexpr std::size_t aesGcmTagLength = 16;

/// Encrypts `plaintext` under `key` and `nonce`, authenticating `aad` too.
/// Result: the ciphertext (as long as the plaintext) followed by the 16-byte tag.
std::expected<Bytes, CryptoError> aesGcmSeal(const SymmetricKey& key, ByteView nonce,
                                             ByteView plaintext, ByteView aad);

/// Verifies and decrypts; `tag` must be 16 bytes. On any failure no plaintext is returned
/// and whatever was decrypted before the tag check is wiped.
std::expected<SecretBytes, CryptoError> aesGcmOpen(const SymmetricKey& key, ByteView nonce,
                                                   ByteView ciphertext, ByteView tag, ByteView aad);

/// HMAC-SHA-256 of `data` under `key` (any key length, the empty one included).
std::array<std::uint8_t, 32> hmacSha256(const SymmetricKey& key, ByteView data);

/// `count` bytes from OpenSSL's generator, or none if it fails.
std::optional<Bytes> randomBytes(std::size_t count);

/// Letter case of hexadecimal digits in text.
enum class HexCase { lower, upper };

/// A random (version 4) UUID: 32 hexadecimal digits in `letters`, grouped 8-4-4-4-12 by
/// hyphens. None when the generator fails. An identifier is no secret, so its bytes come
/// straight from the kernel's generator: through OpenSSL's, one would cost more than opening
/// the notification it names.
std::optional<std::string> randomUuid(HexCase letters = HexCase::lower);

/// Random (version 4) UUIDs for a process that names many things, such as every request of a
/// run: one call into the kernel's generator serves a block of them, so that the call is not
/// paid again for each one.
/// Thread safety: none; its owner makes one call at a time. A forked child makes its own:
/// the parent's block would give both the same identifiers.
class UuidSource {
 public:
  /// The next UUID, as `randomUuid` writes it; none when the generator fails.
  std::optional<std::string> next(HexCase letters);

 private:
  static constexpr std::size_t kUuidsPerBlock = 64;
  std::array<std::uint8_t, 16 * kUuidsPerBlock> block_{};
  std::size_t used_ = block_.size();
};

/// Starts OpenSSL with only what the functions here need: no configuration file is read, no
/// engines, legacy algorithm names or error texts are loaded, and OpenSSL's state is left to
/// the end of the process instead of being freed at exit. OpenSSL starts once per
/// process and the configuration it skips is the system's (providers, policies), so this is
/// for a program's `main` to call, before anything else uses OpenSSL; the library never calls
/// it on its own. Once OpenSSL has started, a later call changes nothing. False when OpenSSL
/// could not start.
bool startCryptoWithoutConfiguration() noexcept;

/// Compares two byte strings in constant time for equal lengths.
bool constantTimeEqual(ByteView a, ByteView b) noexcept;

}  // namespace norvo::platform
