#include "norvo/desktop/keychain_watch.hpp"

#include <system_error>
#include <utility>

#include "norvo/platform/keychain_words.hpp"

namespace norvo::desktop {
namespace {

// How the host's user names a keychain: the host has no option for it.
constexpr platform::KeychainNaming kNaming{"NORVO_KEYCHAIN", "NORVO_KEYCHAIN=FILE"};

// The keyring's state in words, with what the user can do: the host itself never prompts (it
// has no window to ask in), so unlocking is the desktop's or the tool's.
std::string keyringWords(SecretServiceProblem problem) {
  std::string said = "the keyring cannot be used: " + std::string(words(problem));
  switch (problem) {
    case SecretServiceProblem::locked:
      return said +
             "; unlock it (log in to the desktop, or run norvo-push --store secret-service "
             "--unlock device list), and pushes open again";
    case SecretServiceProblem::noService:
    case SecretServiceProblem::noLibrary:
      return said +
             "; start the desktop's keyring, or keep the keys in the keychain file (NorvoKeyStore "
             "keychain in the bundle's Info.plist, after norvo-push device migrate --to keychain)";
    case SecretServiceProblem::malformedItem:
    case SecretServiceProblem::failed:
      break;
  }
  return said;
}

}  // namespace

KeychainWatch::KeychainWatch(std::filesystem::path keychain) : keychain_(std::move(keychain)) {}

platform::KeychainFailureObserver KeychainWatch::observer() const {
  return [seen = seen_](const platform::KeychainFailure& failure) {
    ++seen->count;
    seen->last = failure;
    seen->lastKeyring.reset();
  };
}

SecretServiceFailureObserver KeychainWatch::secretServiceObserver() const {
  return [seen = seen_](SecretServiceProblem problem) {
    if (problem == SecretServiceProblem::malformedItem) return;
    ++seen->count;
    seen->lastKeyring = problem;
    seen->last.reset();
  };
}

void KeychainWatch::check(const PushKeyStoring& store, const platform::Logger& logger) {
  const std::uint64_t before = failures();
  static_cast<void>(store.device(""));  // any read tells whether the keychain can be used
  std::string words;
  if (failures() != before && lastKeyringProblem()) {
    words = keyringWords(*lastKeyringProblem());
  } else if (failures() != before && lastFailure()) {
    if (lastFailureIsBusy()) return;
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
