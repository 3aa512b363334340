#pragma once

/// The "aes128gcm" content coding (RFC 8188): a header (salt, record size, key id), then
/// records sealed with AES-128-GCM under a key and nonce derived from a shared input key.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "norvo/platform/bytes.hpp"

namespace norvo {

/// Why a coded body did not open, or could not be made. Shape errors name the part at fault;
/// a failed authentication says no more than that.
enum class ContentCodingError {
  truncatedHeader,        ///< shorter than the salt, record size, key id length and key id
  recordSizeTooSmall,     ///< a record size below 18: no room for a tag and a delimiter
  keyIdNotAPoint,         ///< message encryption: the key id is no P-256 public point
  multipleRecords,        ///< message encryption: a message is a single record
  truncatedRecord,        ///< a record too short to hold a tag and a delimiter
  authenticationFailure,  ///< a record's tag did not verify (wrong key, altered bytes)
  missingDelimiter,       ///< a record with no padding delimiter: nothing but zeros
  finalRecordTooEarly,    ///< a record marked last is followed by more
  finalRecordMissing,     ///< the last record is not marked last: the body was cut short
  tooLarge,               ///< to encrypt: the plaintext does not fit in one record
  internal,               ///< OpenSSL failed for another reason
};

/// The name of an error (lower camel case), for logs and result lines; it never holds data.
std::string_view name(ContentCodingError error) noexcept;

/// The header that starts a coded body.
struct ContentCodingHeader {
  platform::Bytes salt;          ///< 16 bytes
  std::uint32_t recordSize = 0;  ///< bytes per record, tag included
  platform::Bytes keyId;         ///< up to 255 bytes
  std::size_t length = 0;        ///< bytes of the body the header takes

  bool operator==(const ContentCodingHeader&) const = default;
};

/// Stateless; every operation is pure and thread-safe.
struct Aes128gcm {
  Aes128gcm() = delete;

  static constexpr std::size_t saltLength = 16;
  static constexpr std::size_t tagLength = 16;
  /// Salt, record size and key id length, before the key id.
  static constexpr std::size_t fixedHeaderLength = 21;
  static constexpr std::uint32_t minimumRecordSize = 18;

  /// Reads and checks the header at the start of `body`.
  static std::expected<ContentCodingHeader, ContentCodingError> readHeader(platform::ByteView body);

  /// Codes `plaintext` as one record (the last, so delimiter 2, no padding) under `inputKey`
  /// and `salt`, with `keyId` in the header. Refused as `tooLarge` when the plaintext, its
  /// delimiter and the tag exceed `recordSize`.
  static std::expected<platform::Bytes, ContentCodingError> encryptOneRecord(
      platform::ByteView inputKey, platform::ByteView salt, platform::ByteView keyId,
      std::uint32_t recordSize, platform::ByteView plaintext);

  /// Opens a whole coded body under `inputKey`. On any failure no plaintext is returned.
  static std::expected<platform::SecretBytes, ContentCodingError> decrypt(
      platform::ByteView inputKey, platform::ByteView body);

  /// Opens the records after a header already read (`records` is the body past
  /// `header.length`).
  static std::expected<platform::SecretBytes, ContentCodingError> decryptRecords(
      platform::ByteView inputKey, const ContentCodingHeader& header, platform::ByteView records);
};

}  // namespace norvo
