#include "norvo/platform/secret_json.hpp"

#include <algorithm>
#include <boost/json/serializer.hpp>
#include <functional>
#include <new>

namespace norvo::platform {
namespace {

// The serializer writes a piece at a time into room made at the end of `out`; the room it
// did not use goes again. A piece fills what `out` has reserved, and is at least as large as
// the text so far, so the text grows by doubling rather than a piece at a time.
template <typename Json>
void serializeInto(SecretText& out, const Json& json) {
  constexpr std::size_t kSmallestPiece = 256;
  boost::json::serializer serializer;
  serializer.reset(json);
  while (!serializer.done()) {
    const std::size_t start = out.size();
    const std::span<char> room =
        out.extend(std::max({kSmallestPiece, start, out.capacity() - start}));
    const std::size_t written = serializer.read(room.data(), room.size()).size();
    out.truncate(start + written);
  }
}

}  // namespace

WipingJsonMemory::~WipingJsonMemory() { wipe(buffer_, used_); }

void* WipingJsonMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t start = (used_ + alignment - 1) / alignment * alignment;
  if (alignment <= alignof(std::max_align_t) && start <= sizeof buffer_ &&
      bytes <= sizeof buffer_ - start) {
    used_ = start + bytes;
    return buffer_ + start;
  }
  return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__
             ? ::operator new(bytes, std::align_val_t(alignment))
             : ::operator new(bytes);
}

void WipingJsonMemory::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  // Memory of the buffer is wiped once, at the end; blocks of the heap as they go.
  const std::less<const void*> before;
  if (!before(pointer, buffer_) && before(pointer, buffer_ + sizeof buffer_)) return;
  wipe(pointer, bytes);
  // Boost.JSON 1.81 gives an object key back with the default alignment though it asked for
  // alignment 1, so the alignment decides only between the plain and the over-aligned pair.
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(pointer, std::align_val_t(alignment));
  } else {
    ::operator delete(pointer);
  }
}

void appendJson(SecretText& out, const boost::json::value& json) { serializeInto(out, &json); }
void appendJson(SecretText& out, const boost::json::object& json) { serializeInto(out, &json); }
void appendJson(SecretText& out, const boost::json::array& json) { serializeInto(out, &json); }
void appendJson(SecretText& out, std::string_view text) {
  serializeInto(out, boost::json::string_view(text.data(), text.size()));
}

SecretText secretJson(const boost::json::value& json) {
  SecretText text;
  appendJson(text, json);
  return text;
}

}  // namespace norvo::platform
