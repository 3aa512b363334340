// The whole-process baseline: a trivial C++ program with the extension's line I/O (iostreams,
// one line in, one line out, flushed) and nothing else, so the figures beside it show what
// starting the C++ runtime and moving the bytes cost by themselves.

#include <iostream>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << line << '\n';
    std::cout.flush();
  }
  return std::cout ? 0 : 1;
}
