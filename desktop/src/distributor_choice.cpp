#include "norvo/desktop/distributor_choice.hpp"

#include <algorithm>

namespace norvo::desktop {
namespace {

bool isElementChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The D-Bus limit on any bus name.
constexpr std::size_t kMaxBusNameLength = 255;

}  // namespace

bool isWellKnownBusName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxBusNameLength) return false;
  std::size_t elements = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
    if (!std::all_of(element.begin(), element.end(), isElementChar)) return false;
    ++elements;
    start = end + 1;
  }
  return elements >= 2;
}

bool isDistributorName(std::string_view name) noexcept {
  return name.starts_with(distributorNamePrefix) && name.size() > distributorNamePrefix.size() &&
         isWellKnownBusName(name);
}

std::string_view name(DistributorChoiceProblem problem) noexcept {
  switch (problem) {
    case DistributorChoiceProblem::none:
      return "none";
    case DistributorChoiceProblem::several:
      return "several";
  }
  return "unknown";
}

std::vector<std::string> distributorsAmong(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::copy_if(names.begin(), names.end(), std::back_inserter(found),
               [](const std::string& n) { return isDistributorName(n); });
  return found;
}

std::expected<std::string, DistributorChoiceProblem> chooseDistributor(
    const std::vector<std::string>& names, std::string_view wanted) {
  if (!wanted.empty()) {
    if (std::find(names.begin(), names.end(), wanted) == names.end())
      return std::unexpected(DistributorChoiceProblem::none);
    return std::string(wanted);
  }
  const std::vector<std::string> found = distributorsAmong(names);
  if (found.empty()) return std::unexpected(DistributorChoiceProblem::none);
  if (found.size() > 1) return std::unexpected(DistributorChoiceProblem::several);
  return found.front();
}

}  // namespace norvo::desktop
