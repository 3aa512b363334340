#pragma once

/// Text that is secret: decrypted titles and bodies, typed words, a key's base64, a JSON text
/// holding a key.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/platform/bytes.hpp"

namespace norvo::platform {

/// Text whose memory is wiped whenever it is given back: when the text grows into larger
/// memory, when it is cleared or shortened, and when it is destroyed. Unlike std::string it
/// keeps no characters inside the object itself (an allocator never sees a string's
/// small-string buffer, so nothing would wipe it), so a short secret is wiped like a long
/// one, and a text moved from holds nothing. The characters are reached through `reveal`,
/// one name to grep for when auditing where secret text goes.
/// Thread safety: a value; one writer at a time, readers only while nobody writes.
class SecretText {
 public:
  SecretText() noexcept = default;
  /// A copy of `text`.
  explicit SecretText(std::string_view text) { append(text); }

  /// The text, valid until the next change. Whatever copy a caller makes of it is no longer
  /// wiped by this type.
  std::string_view reveal() const noexcept { return {chars_.data(), chars_.size()}; }

  std::size_t size() const noexcept { return chars_.size(); }
  bool empty() const noexcept { return chars_.empty(); }
  /// How many characters fit before the text moves to larger memory.
  std::size_t capacity() const noexcept { return chars_.capacity(); }
  /// Makes room for `capacity` characters at once, so that appending up to there moves
  /// nothing.
  void reserve(std::size_t capacity) { chars_.reserve(capacity); }

  void append(std::string_view text) { chars_.insert(chars_.end(), text.begin(), text.end()); }
  SecretText& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  SecretText& operator+=(char c) {
    chars_.push_back(c);
    return *this;
  }

  /// Appends `count` characters for the caller to write in place (an encoder, a serializer):
  /// the room, valid until the next change.
  std::span<char> extend(std::size_t count);
  /// Keeps the first `size` characters and wipes the rest.
  void truncate(std::size_t size) noexcept;
  /// Wipes the text and empties it; the memory stays for reuse.
  void clear() noexcept { truncate(0); }

 private:
  std::vector<char, WipingAllocator<char>> chars_;
};

/// Wipes and empties a plain string that held secret text: a field of a record whose type keeps
/// its text in a std::string (a notification's title and body), once its holder is done with
/// it. It reaches only the string's present memory, not a copy made before nor memory the
/// string gave back while it grew: text the code owns belongs in `SecretText` instead.
void forgetText(std::string& text) noexcept;

}  // namespace norvo::platform
