#pragma once

/// The steps of message encryption that take their inputs from outside: the sender's key and
/// the salt, so that a known answer can be reproduced; and the key derivation both sides
/// share.

#include <expected>
#include <optional>

#include "norvo/platform/bytes.hpp"
#include "norvo/push/p256_key.hpp"
#include "norvo/push/web_push_encryption.hpp"

namespace norvo::detail {

/// The input key of the content coding: HKDF over the ECDH secret, salted with the auth
/// secret, bound to both public keys ("WebPush: info", device key, sender key).
platform::SecretBytes webPushInputKey(platform::ByteView sharedSecret, platform::ByteView auth,
                                      platform::ByteView devicePoint,
                                      platform::ByteView senderPoint);

/// Encrypts with the given sender key and salt. Fresh ones for every message, always:
/// `WebPushEncryption::encrypt` draws them.
std::expected<platform::Bytes, WebPushEncryptError> encryptWebPush(platform::ByteView payload,
                                                                   platform::ByteView devicePoint,
                                                                   platform::ByteView auth,
                                                                   const P256PrivateKey& sender,
                                                                   platform::ByteView salt);

}  // namespace norvo::detail
