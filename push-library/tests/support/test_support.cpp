#include "test_support.hpp"

#include <gtest/gtest.h>

#include "norvo/push/crypto.hpp"
#include "norvo/push/payload.hpp"

namespace norvo::testing {

std::chrono::system_clock::time_point at(double secondsSince1970) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(secondsSince1970)));
}

platform::SymmetricKey keyFilledWith(std::uint8_t fill, std::size_t bytes) {
  return platform::SymmetricKey(platform::Bytes(bytes, fill));
}

platform::Bytes fromHex(std::string_view hex) {
  platform::Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(platform::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

PushMessage sampleMessage() {
  return PushMessage{/*title=*/"Dana in #launch", /*body=*/"Ship it?",
                     /*conversation=*/"c-42",
                     /*kind=*/"message",          /*origin=*/"https://chat.example.com",
                     /*at=*/1'700'000'000};
}

PushEnvelope sealMessage(const PushMessage& message, std::string_view keyID,
                         const platform::SymmetricKey& key) {
  const platform::Bytes nonce(12, 0x24);
  auto envelope = PushCrypto::seal(platform::bytesOf(message.toJson()), keyID, key, nonce);
  EXPECT_TRUE(envelope.has_value());
  return envelope.value_or(PushEnvelope{});
}

boost::json::object userInfoWith(const PushEnvelope& envelope) {
  return PushPayload::wrapping(envelope);
}

PushDevice deviceWithKey(std::string id, std::uint8_t keyFill, std::string origin,
                         std::string keyID) {
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(32, keyFill),
                    std::move(origin), "token"};
}

boost::json::object sealedUserInfo(const PushMessage& message, std::uint8_t keyFill,
                                   std::string_view keyID) {
  return userInfoWith(sealMessage(message, keyID, keyFilledWith(keyFill)));
}

}  // namespace norvo::testing
