#pragma once

// The JSON text of a message as secret text. Private to the library.

#include <cstdint>
#include <optional>

#include "norvo/platform/secret_text.hpp"
#include "norvo/push/message.hpp"

namespace norvo::detail {

/// What `message.toJson()` writes, with "at" given here instead of the message's own: the
/// plaintext that is sealed, built in wiped memory so that no copy of it is left behind.
platform::SecretText messageJson(const PushMessage& message, std::optional<std::int64_t> at);

}  // namespace norvo::detail
