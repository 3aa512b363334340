#pragma once

// Fixtures shared by the push library's tests.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "norvo/platform/bytes.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/message.hpp"

namespace norvo::testing {

/// An instant given as whole (or fractional) seconds since 1970.
std::chrono::system_clock::time_point at(double secondsSince1970);

/// A 32-byte key whose bytes are all `fill`.
platform::SymmetricKey keyFilledWith(std::uint8_t fill, std::size_t bytes = 32);

/// Bytes from lower-case hex text.
platform::Bytes fromHex(std::string_view hex);
std::string toHex(platform::ByteView bytes);

/// A fresh message sent at 1'700'000'000 from https://chat.example.com.
PushMessage sampleMessage();

/// Seals `message`'s JSON under `key` with a fixed 12-byte nonce (fine for tests only).
PushEnvelope sealMessage(const PushMessage& message, std::string_view keyID,
                         const platform::SymmetricKey& key);

/// A payload user info holding `envelope` under "jam", beside a clear alert.
boost::json::object userInfoWith(const PushEnvelope& envelope);

/// A device registration whose key is `keyFilledWith(keyFill)`.
PushDevice deviceWithKey(std::string id, std::uint8_t keyFill, std::string origin,
                         std::string keyID = "k1");

/// The user info of `message` sealed under `keyFilledWith(keyFill)` as key `keyID`.
boost::json::object sealedUserInfo(const PushMessage& message, std::uint8_t keyFill = 0x11,
                                   std::string_view keyID = "k1");

}  // namespace norvo::testing
