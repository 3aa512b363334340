#include "norvo/platform/bundle.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace norvo::platform {
namespace {

struct PlistDeleter {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// An Info.plist is a few kilobytes; a file far larger is not one, and libplist takes a 32-bit
// length anyway.
constexpr std::uintmax_t kMaxInfoPlistBytes = 16u << 20;

// Property lists nest; a hostile file could nest deeply enough to exhaust the stack when
// converted recursively, so such a file is treated as unreadable.
constexpr int kMaxDepth = 64;

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr std::int64_t kReferenceDateUnixSeconds = 978'307'200;

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxInfoPlistBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > kMaxInfoPlistBytes) return std::nullopt;
  return bytes;
}

std::optional<PropertyListValue> convert(plist_t node, int depth);

std::optional<PropertyListValue::Array> convertArray(plist_t node, int depth) {
  PropertyListValue::Array items;
  const std::uint32_t count = plist_array_get_size(node);
  items.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto item = convert(plist_array_get_item(node, i), depth + 1);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<PropertyListValue::Dictionary> convertDictionary(plist_t node, int depth) {
  PropertyListValue::Dictionary entries;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  if (iter == nullptr) return std::nullopt;
  const MallocText iterOwner(static_cast<char*>(iter));
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, iter, &rawKey, &value);
    const MallocText key(rawKey);
    if (value == nullptr) break;
    if (!key) return std::nullopt;
    auto converted = convert(value, depth + 1);
    if (!converted) return std::nullopt;
    entries.insert_or_assign(std::string(key.get()), std::move(*converted));
  }
  return entries;
}

// None for a node kind the info dictionary has no use for (UID) or a list nested too deeply.
std::optional<PropertyListValue> convert(plist_t node, int depth) {
  if (node == nullptr || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyListValue(value != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every <integer> in 64 bits; negative values come back two's-complement.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return PropertyListValue(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyListValue(value);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return PropertyListValue(std::string());
      return PropertyListValue(std::string(text, static_cast<std::size_t>(length)));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      if (bytes == nullptr) return PropertyListValue(Bytes());
      const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      return PropertyListValue(Bytes(begin, begin + length));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      return PropertyListValue(
          PropertyListValue::Date(std::chrono::seconds(kReferenceDateUnixSeconds + seconds) +
                                  std::chrono::microseconds(microseconds)));
    }
    case PLIST_ARRAY: {
      auto items = convertArray(node, depth);
      if (!items) return std::nullopt;
      return PropertyListValue(std::move(*items));
    }
    case PLIST_DICT: {
      auto entries = convertDictionary(node, depth);
      if (!entries) return std::nullopt;
      return PropertyListValue(std::move(*entries));
    }
    default:
      return std::nullopt;
  }
}

// The top-level dictionary of the file, or null when there is none to be had.
std::shared_ptr<const PropertyListValue::Dictionary> readInfoDictionary(
    const std::filesystem::path& path) {
  const auto bytes = readWholeFile(path);
  if (!bytes || bytes->empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  const PlistHandle owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  auto entries = convertDictionary(root, 0);
  if (!entries) return nullptr;
  return std::make_shared<const PropertyListValue::Dictionary>(std::move(*entries));
}

}  // namespace

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Bundle({}, nullptr);
    return withInfoPlist(infoPlistPathForExecutable(executable));
  }();
  return bundle;
}

Bundle Bundle::withInfoPlist(std::filesystem::path infoPlist) {
  try {
    auto info = readInfoDictionary(infoPlist);
    return Bundle(std::move(infoPlist), std::move(info));
  } catch (...) {  // allocation failure while reading: as unreadable
    return Bundle(std::move(infoPlist), nullptr);
  }
}

std::filesystem::path Bundle::infoPlistPathForExecutable(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / "Info.plist";
}

std::optional<PropertyListValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (!info_) return std::nullopt;
  const auto found = info_->find(key);
  if (found == info_->end()) return std::nullopt;
  return found->second;
}

}  // namespace norvo::platform
