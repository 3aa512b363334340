#pragma once

/// The main bundle's Info.plist: typed values read from an XML or binary property list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvo/platform/bytes.hpp"

namespace norvo::platform {

/// One value of a property list, typed as the list stores it. An immutable value.
class PropertyListValue {
 public:
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::map<std::string, PropertyListValue, std::less<>>;
  using Date = std::chrono::system_clock::time_point;
  using Storage =
      std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary>;

  explicit PropertyListValue(Storage storage) : storage_(std::move(storage)) {}

  const Storage& storage() const noexcept { return storage_; }

  /// The value when it has that type, else null; `integer` covers <integer> only.
  const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
  const bool* boolean() const noexcept { return std::get_if<bool>(&storage_); }
  const std::int64_t* integer() const noexcept { return std::get_if<std::int64_t>(&storage_); }
  const double* real() const noexcept { return std::get_if<double>(&storage_); }
  const Bytes* data() const noexcept { return std::get_if<Bytes>(&storage_); }
  const Date* date() const noexcept { return std::get_if<Date>(&storage_); }
  const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
  const Dictionary* dictionary() const noexcept { return std::get_if<Dictionary>(&storage_); }

  bool operator==(const PropertyListValue&) const = default;

 private:
  Storage storage_;
};

/// A bundle directory as far as its Info.plist goes. The property list is read once, when the
/// bundle is made; a missing or unreadable file, or one whose top level is not a dictionary,
/// gives a bundle without an info dictionary, never an error or a crash.
/// Thread safety: an immutable value; copies share the parsed dictionary and may be used on
/// any thread.
class Bundle {
 public:
  /// The bundle of the running executable, read on first use and kept for the process.
  /// The executable is `X.appex/Contents/MacOS/Name`; its Info.plist is
  /// `X.appex/Contents/Info.plist`.
  static const Bundle& main();

  /// The bundle whose Info.plist is the file at `infoPlist` (XML or binary).
  static Bundle withInfoPlist(std::filesystem::path infoPlist);

  /// Where the Info.plist of the bundle holding `executable` is: two levels up, beside `MacOS`.
  static std::filesystem::path infoPlistPathForExecutable(const std::filesystem::path& executable);

  /// The value stored under `key` at the top level of the Info.plist, or none.
  std::optional<PropertyListValue> objectForInfoDictionaryKey(std::string_view key) const;

  /// The file this bundle's info dictionary came from (it may not exist).
  const std::filesystem::path& infoPlistPath() const noexcept { return infoPlistPath_; }

 private:
  Bundle(std::filesystem::path infoPlistPath,
         std::shared_ptr<const PropertyListValue::Dictionary> info) noexcept
      : infoPlistPath_(std::move(infoPlistPath)), info_(std::move(info)) {}

  std::filesystem::path infoPlistPath_;
  std::shared_ptr<const PropertyListValue::Dictionary> info_;  ///< null: no info dictionary
};

}  // namespace norvo::platform
