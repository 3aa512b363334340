#include "norvo/platform/secret_text.hpp"

namespace norvo::platform {

std::span<char> SecretText::extend(std::size_t count) {
  const std::size_t start = chars_.size();
  chars_.resize(start + count);
  return std::span<char>(chars_.data() + start, count);
}

void SecretText::truncate(std::size_t size) noexcept {
  if (size >= chars_.size()) return;
  wipe(chars_.data() + size, chars_.size() - size);
  chars_.resize(size);
}

void forgetText(std::string& text) noexcept {
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace norvo::platform
