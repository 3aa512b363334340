#include "norvo/push/content_coding.hpp"

#include <algorithm>
#include <array>

#include "detail/hkdf.hpp"
#include "norvo/platform/crypto.hpp"

namespace norvo {
namespace {

using platform::Bytes;
using platform::ByteView;
using platform::SecretBytes;

constexpr std::uint8_t kMoreRecords = 0x01;
constexpr std::uint8_t kLastRecord = 0x02;
constexpr std::size_t kNonceLength = 12;

// The content key and the base nonce of RFC 8188 section 2.2 and 2.3.
struct RecordKeys {
  platform::SymmetricKey key;
  SecretBytes nonce;
};

RecordKeys deriveRecordKeys(ByteView inputKey, ByteView salt) {
  const SecretBytes prk = detail::hkdfExtract(salt, inputKey);
  static constexpr std::string_view kKeyInfo{"Content-Encoding: aes128gcm\0", 28};
  static constexpr std::string_view kNonceInfo{"Content-Encoding: nonce\0", 24};
  return {platform::SymmetricKey(detail::hkdfExpand(prk, platform::bytesOf(kKeyInfo), 16)),
          detail::hkdfExpand(prk, platform::bytesOf(kNonceInfo), kNonceLength)};
}

// The base nonce XOR the record's sequence number, as a 96-bit big-endian number.
std::array<std::uint8_t, kNonceLength> recordNonce(const SecretBytes& base, std::uint64_t index) {
  std::array<std::uint8_t, kNonceLength> nonce{};
  std::copy(base.begin(), base.end(), nonce.begin());
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kNonceLength - 1 - i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

ContentCodingError fromCrypto(platform::CryptoError error) {
  return error == platform::CryptoError::authenticationFailure
             ? ContentCodingError::authenticationFailure
             : ContentCodingError::internal;
}

}  // namespace

std::string_view name(ContentCodingError error) noexcept {
  switch (error) {
    case ContentCodingError::truncatedHeader:
      return "truncatedHeader";
    case ContentCodingError::recordSizeTooSmall:
      return "recordSizeTooSmall";
    case ContentCodingError::keyIdNotAPoint:
      return "keyIdNotAPoint";
    case ContentCodingError::multipleRecords:
      return "multipleRecords";
    case ContentCodingError::truncatedRecord:
      return "truncatedRecord";
    case ContentCodingError::authenticationFailure:
      return "authenticationFailure";
    case ContentCodingError::missingDelimiter:
      return "missingDelimiter";
    case ContentCodingError::finalRecordTooEarly:
      return "finalRecordTooEarly";
    case ContentCodingError::finalRecordMissing:
      return "finalRecordMissing";
    case ContentCodingError::tooLarge:
      return "tooLarge";
    case ContentCodingError::internal:
      return "internal";
  }
  return "internal";
}

std::expected<ContentCodingHeader, ContentCodingError> Aes128gcm::readHeader(ByteView body) {
  if (body.size() < fixedHeaderLength) return std::unexpected(ContentCodingError::truncatedHeader);
  ContentCodingHeader header;
  header.salt.assign(body.begin(), body.begin() + saltLength);
  header.recordSize = (std::uint32_t{body[16]} << 24) | (std::uint32_t{body[17]} << 16) |
                      (std::uint32_t{body[18]} << 8) | std::uint32_t{body[19]};
  const std::size_t keyIdLength = body[20];
  if (body.size() < fixedHeaderLength + keyIdLength)
    return std::unexpected(ContentCodingError::truncatedHeader);
  if (header.recordSize < minimumRecordSize)
    return std::unexpected(ContentCodingError::recordSizeTooSmall);
  header.keyId.assign(body.begin() + fixedHeaderLength,
                      body.begin() + fixedHeaderLength + keyIdLength);
  header.length = fixedHeaderLength + keyIdLength;
  return header;
}

std::expected<Bytes, ContentCodingError> Aes128gcm::encryptOneRecord(ByteView inputKey,
                                                                     ByteView salt, ByteView keyId,
                                                                     std::uint32_t recordSize,
                                                                     ByteView plaintext) {
  if (salt.size() != saltLength || keyId.size() > 255 || recordSize < minimumRecordSize)
    return std::unexpected(ContentCodingError::internal);
  if (plaintext.size() + 1 + tagLength > recordSize)
    return std::unexpected(ContentCodingError::tooLarge);
  const RecordKeys keys = deriveRecordKeys(inputKey, salt);
  SecretBytes padded(plaintext.begin(), plaintext.end());
  padded.push_back(kLastRecord);
  const auto sealed = platform::aesGcmSeal(keys.key, recordNonce(keys.nonce, 0), padded, {});
  if (!sealed) return std::unexpected(fromCrypto(sealed.error()));

  Bytes body;
  body.reserve(fixedHeaderLength + keyId.size() + sealed->size());
  body.insert(body.end(), salt.begin(), salt.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
  body.push_back(static_cast<std::uint8_t>(keyId.size()));
  body.insert(body.end(), keyId.begin(), keyId.end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  return body;
}

std::expected<SecretBytes, ContentCodingError> Aes128gcm::decrypt(ByteView inputKey,
                                                                  ByteView body) {
  const auto header = readHeader(body);
  if (!header) return std::unexpected(header.error());
  return decryptRecords(inputKey, *header, body.subspan(header->length));
}

std::expected<SecretBytes, ContentCodingError> Aes128gcm::decryptRecords(
    ByteView inputKey, const ContentCodingHeader& header, ByteView records) {
  if (records.empty()) return std::unexpected(ContentCodingError::truncatedRecord);
  const RecordKeys keys = deriveRecordKeys(inputKey, header.salt);
  SecretBytes plaintext;
  std::uint64_t index = 0;
  while (!records.empty()) {
    const ByteView record = records.first(std::min<std::size_t>(records.size(), header.recordSize));
    records = records.subspan(record.size());
    const bool last = records.empty();
    if (record.size() < tagLength + 1) return std::unexpected(ContentCodingError::truncatedRecord);
    const std::size_t sealedLength = record.size() - tagLength;
    auto opened =
        platform::aesGcmOpen(keys.key, recordNonce(keys.nonce, index++), record.first(sealedLength),
                             record.subspan(sealedLength), {});
    if (!opened) return std::unexpected(fromCrypto(opened.error()));
    // Padding is zeros after the delimiter; the last byte that is not zero is the delimiter.
    std::size_t end = opened->size();
    while (end > 0 && (*opened)[end - 1] == 0) --end;
    if (end == 0) return std::unexpected(ContentCodingError::missingDelimiter);
    const std::uint8_t delimiter = (*opened)[end - 1];
    if (delimiter == kLastRecord && !last)
      return std::unexpected(ContentCodingError::finalRecordTooEarly);
    if (delimiter == kMoreRecords && last)
      return std::unexpected(ContentCodingError::finalRecordMissing);
    if (delimiter != kLastRecord && delimiter != kMoreRecords)
      return std::unexpected(ContentCodingError::missingDelimiter);
    plaintext.insert(plaintext.end(), opened->begin(), opened->begin() + (end - 1));
  }
  return plaintext;
}

}  // namespace norvo
