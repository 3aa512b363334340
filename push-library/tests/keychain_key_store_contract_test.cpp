// The key store contract, run against the keychain file store.

#include "key_store_contract.hpp"
#include "keychain_fixture.hpp"
#include "norvo/push/keychain_key_store.hpp"

namespace norvo {
namespace {

// Each case runs on a fresh fixture, so items written by one case stay out of the next.
class KeychainPushKeyStoreContract : public testing::KeyStoreContractTest {
 protected:
  std::unique_ptr<PushKeyStoring> makeStore() override {
    return std::make_unique<KeychainPushKeyStore>(std::nullopt, directory_.path() / "keychain.db");
  }

  // makeStore names the same path in it on each call, so stores made within one test share a
  // keychain file.
  testing::TemporaryDirectory directory_;
};

TEST_P(KeychainPushKeyStoreContract, Holds) { checkContract(); }

INSTANTIATE_TEST_SUITE_P(Contract, KeychainPushKeyStoreContract,
                         ::testing::ValuesIn(testing::kKeyStoreContract),
                         testing::contractCaseName);

}  // namespace
}  // namespace norvo
