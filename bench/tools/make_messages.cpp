// Writes the input of the batch-sealing runs: the typical message, sent now, as one JSON line,
// COUNT times.
//
//   norvo-bench-messages COUNT > messages.jsonl

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "bench_support.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: norvo-bench-messages COUNT\n");
    return 2;
  }
  const std::string_view countText = argv[1];
  std::size_t count = 0;
  const auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (parsed.ec != std::errc() || parsed.ptr != countText.data() + countText.size()) {
    std::fprintf(stderr, "norvo-bench-messages: COUNT must be a whole number\n");
    return 2;
  }
  const std::string line =
      norvo::bench::typicalMessage(std::chrono::system_clock::now()).toJson() + "\n";
  std::ios::sync_with_stdio(false);
  for (std::size_t i = 0; i < count; ++i) std::cout << line;
  std::cout.flush();
  return std::cout ? 0 : 1;
}
