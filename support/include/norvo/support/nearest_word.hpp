#pragma once

/// The known word a mistyped one was most likely meant to be: for "did you mean" hints on the
/// command line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvo::support {

/// How many single-letter insertions, deletions and substitutions turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b);

/// The word of `known` closest to `given`, when it is a few letters off (at most two, or a
/// third of `given`'s length, whichever is more); the first of equally close ones. Past that
/// a suggestion would be a guess: none.
std::optional<std::string> nearestWord(std::string_view given, std::span<const std::string> known);

}  // namespace norvo::support
