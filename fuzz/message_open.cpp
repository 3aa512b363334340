// The message reader behind opening: the input is sealed as a plaintext with a fixed key and
// nonce and opened at a fixed instant. Opening must agree with reading the JSON directly,
// reading the text must agree with reading its parsed document, what opens must write and read
// back equal, and no altered envelope may open.

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "fuzz_support.hpp"
#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/message.hpp"

namespace {

using norvo::PushCrypto;
using norvo::PushMessage;
using norvo::PushOpenError;
using norvo::fuzz::require;
namespace platform = norvo::platform;

constexpr std::string_view kKeyID = "fuzz-key";
const platform::Bytes kKeyBytes(32, 0x42);
const platform::Bytes kNonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// 2023-11-14T22:13:20Z; "at" values around it reach both sides of the freshness test.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::SymmetricKey key(kKeyBytes);
  const std::string_view text = norvo::fuzz::textOf(data, size);

  // Reading the text and reading its parsed document must agree.
  const auto direct = PushMessage::fromJson(text);
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  require(direct == (ec ? std::nullopt : PushMessage::fromJson(document)));
  if (direct) require(PushMessage::fromJson(direct->toJson()) == direct);

  const auto envelope = PushCrypto::seal(platform::bytesOf(text), kKeyID, key, kNonce);
  require(envelope.has_value());
  require(envelope->ciphertext.size() == size + PushCrypto::tagLength);

  // What opening must give: the message as read, unless reading fails or it is too old.
  constexpr std::int64_t oldestFresh = 1'700'000'000 - 604'800;
  std::expected<PushMessage, PushOpenError> expected = std::unexpected(PushOpenError::malformed);
  if (direct) {
    expected = *direct;
    if (direct->at && *direct->at < oldestFresh) expected = std::unexpected(PushOpenError::stale);
  }
  const auto opened = PushCrypto::open(*envelope, key, kNow);
  require(opened == expected);
  if (opened) require(PushMessage::fromJson(opened->toJson()) == *opened);

  // One flipped bit anywhere in the sealed bytes, chosen by the input, must not open.
  auto altered = *envelope;
  const std::size_t bit = (size * 2654435761u) % (altered.ciphertext.size() * 8);
  altered.ciphertext[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  const auto refused = PushCrypto::open(altered, key, kNow);
  require(!refused && refused.error() == PushOpenError::authenticationFailed);
  return 0;
}
