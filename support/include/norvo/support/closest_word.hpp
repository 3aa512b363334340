#pragma once

/// "Did you mean ...?" for the command-line programs: the known word a misspelt one was most
/// likely meant to be.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvo::support {

/// The number of single-byte insertions, deletions and replacements that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b);

/// The word of `known` nearest to `given` (the first of equally near ones), when it is near
/// enough to be what was meant: a few letters wrong or missing, at most two or a third of
/// `given`'s length, whichever is more. Past that a suggestion would be a guess: none.
std::optional<std::string> closestWord(std::string_view given, std::span<const std::string> known);

}  // namespace norvo::support
