#include "norvo/push/key_store_maker.hpp"

#include <utility>

#include "norvo/push/keychain_key_store.hpp"

namespace norvo {

std::unique_ptr<PushKeyStoring> makeKeyStore(KeyStoreOptions options) {
  switch (options.choice) {
    case KeyStoreChoice::secretService:
      return std::make_unique<SecretServicePushKeyStore>(std::move(options.accessGroup),
                                                         std::move(options.onSecretServiceFailure),
                                                         options.prompting);
    case KeyStoreChoice::keychain:
      break;
  }
  std::filesystem::path file =
      options.keychainFile ? std::move(*options.keychainFile) : platform::defaultKeychainPath();
  return std::make_unique<KeychainPushKeyStore>(std::move(options.accessGroup), std::move(file),
                                                std::move(options.onKeychainFailure),
                                                options.keychainBusyTimeout);
}

}  // namespace norvo
