#pragma once

// Test tables name each case (`struct Case { std::string_view name; ... }`). GoogleTest would
// print such a parameter as its raw bytes ("GetParam() = 88-byte object <0E-00 ...>") in
// failure messages and test lists; this prints the case's name instead. Included into every
// test source by the build, so a new table needs nothing for it.

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string_view>
#include <type_traits>

namespace norvo::testing {

/// A row of a test table: it carries its own name, and has no printer of its own.
template <typename T>
concept NamedCase = std::is_class_v<T> && requires(const T& row) {
  { row.name } -> std::convertible_to<std::string_view>;
} && !requires(const T& row, std::ostream* os) {
  PrintTo(row, os);
}
&&!requires(const T& row, std::ostream& os) { os << row; };

}  // namespace norvo::testing

namespace testing::internal {

// GoogleTest's printer for a type, narrowed to named rows; every other type keeps its own.
template <norvo::testing::NamedCase T>
class UniversalPrinter<T> {
 public:
  static void Print(const T& row, ::std::ostream* os) { *os << std::string_view(row.name); }
};

}  // namespace testing::internal
