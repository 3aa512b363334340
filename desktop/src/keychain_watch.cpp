#include "norvo/desktop/keychain_watch.hpp"

#include <system_error>
#include <utility>

#include "norvo/platform/keychain_words.hpp"

namespace norvo::desktop {
namespace {

// How the host's user names a keychain: the host has no option for it.
constexpr platform::KeychainNaming kNaming{"NORVO_KEYCHAIN", "NORVO_KEYCHAIN=FILE"};

}  // namespace

KeychainWatch::KeychainWatch(std::filesystem::path keychain) : keychain_(std::move(keychain)) {}

platform::KeychainFailureObserver KeychainWatch::observer() const {
  return [seen = seen_](const platform::KeychainFailure& failure) {
    ++seen->count;
    seen->last = failure;
  };
}

void KeychainWatch::check(const PushKeyStoring& store, const platform::Logger& logger) {
  const std::uint64_t before = failures();
  static_cast<void>(store.device(""));  // any read tells whether the keychain can be used
  std::string words;
  if (failures() != before && lastFailure()) {
    if (lastFailure()->problem == platform::KeychainProblem::locked) return;
    words = platform::keychainUnusableWords(keychain_, *lastFailure(), kNaming);
  } else {
    std::error_code ignored;
    if (!keychain_.empty() && !std::filesystem::exists(keychain_, ignored) && !ignored)
      words = platform::keychainMissingWords(keychain_, kNaming);
  }
  if (words == said_) return;
  if (!words.empty()) logger.log(platform::LogLevel::error, "%{public}s", {words});
  said_ = std::move(words);
}

}  // namespace norvo::desktop
