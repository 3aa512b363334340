#pragma once

/// Opening a sealed notification against a key store, with the origin test.

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "norvo/push/envelope.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/open_error.hpp"

namespace norvo {

/// Tries every device of the envelope's key identifier in the store's order and accepts the
/// first message that opens and names the same origin as the device that opened it.
/// Holds only a reference to the store and caches nothing; thread-safe as far as the store is.
class PushDecryptor {
 public:
  /// Told of each candidate tried, in order, with its result (none: it opened the message).
  /// For support tools that explain why a notification stayed generic; it sees no plaintext.
  using CandidateObserver =
      std::function<void(const PushDevice& candidate, std::optional<PushOpenError> result)>;

  explicit PushDecryptor(const PushKeyStoring& store) noexcept : store_(store) {}
  /// A store that dies with the full expression would leave the decryptor reading freed
  /// memory: the store must outlive the decryptor, so a temporary one does not compile.
  explicit PushDecryptor(const PushKeyStoring&& store) = delete;

  /// The message, or `noKey`, `originMismatch`, or the last candidate's error from opening.
  std::expected<PushMessage, PushOpenError> open(const PushEnvelope& envelope,
                                                 std::chrono::system_clock::time_point now) const;
  std::expected<PushMessage, PushOpenError> open(const PushEnvelope& envelope,
                                                 std::chrono::system_clock::time_point now,
                                                 const CandidateObserver& observer) const;

  /// As above after finding the envelope in a user info; `notSealed` without asking the store.
  std::expected<PushMessage, PushOpenError> open(const boost::json::object& userInfo,
                                                 std::chrono::system_clock::time_point now) const;

 private:
  const PushKeyStoring& store_;
};

}  // namespace norvo
