#include "norvo/support/nearest_word.hpp"

#include <algorithm>
#include <vector>

namespace norvo::support {

std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the table at a time: each cell needs only its row and the one above.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> nearestWord(std::string_view given, std::span<const std::string> known) {
  const std::string* closest = nullptr;
  std::size_t best = 0;
  for (const std::string& word : known) {
    const std::size_t distance = editDistance(given, word);
    if (closest == nullptr || distance < best) closest = &word, best = distance;
  }
  if (closest == nullptr || best > std::max<std::size_t>(2, given.size() / 3)) return std::nullopt;
  return *closest;
}

}  // namespace norvo::support
