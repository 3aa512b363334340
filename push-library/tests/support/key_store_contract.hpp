#pragma once

// The contract every PushKeyStoring keeps, as one table of named cases. Each store's tests run
// the table against a fresh, empty store of that kind (`KeyStoreContractTest::makeStore`).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keychain_fixture.hpp"
#include "norvo/platform/keychain.hpp"
#include "norvo/push/key_store.hpp"

namespace norvo::testing {

/// One behaviour of the contract, checked on an empty store.
struct KeyStoreContractCase {
  std::string_view name;
  void (*check)(PushKeyStoring& store);
};

namespace contract {

inline constexpr std::string_view kOrigin = "https://chat.example.com";
inline constexpr std::string_view kOtherOrigin = "https://other.example.com";

// Stores order `devices` each their own way; the contract holds for the set.
inline std::vector<PushDevice> byOrigin(std::vector<PushDevice> devices) {
  std::sort(devices.begin(), devices.end(),
            [](const PushDevice& a, const PushDevice& b) { return a.origin < b.origin; });
  return devices;
}

inline void emptyStoreAnswersNothing(PushKeyStoring& store) {
  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  EXPECT_TRUE(store.devices("k1").empty());
}

inline void savedDeviceReadsBackByOriginAndKeyId(PushKeyStoring& store) {
  const PushDevice device = deviceWith("d1", "k1", std::string(kOrigin));
  ASSERT_TRUE(store.save(device).has_value());
  EXPECT_EQ(store.device(kOrigin), device);
  EXPECT_EQ(store.devices("k1"), std::vector<PushDevice>{device});
}

inline void saveReplacesTheDeviceOfTheSameOrigin(PushKeyStoring& store) {
  ASSERT_TRUE(store.save(deviceWith("d1", "k1", std::string(kOrigin), 0x01)).has_value());
  const PushDevice second = deviceWith("d2", "k2", std::string(kOrigin), 0x02);
  ASSERT_TRUE(store.save(second).has_value());
  EXPECT_EQ(store.device(kOrigin), second);
  EXPECT_TRUE(store.devices("k1").empty());
  EXPECT_EQ(store.devices("k2"), std::vector<PushDevice>{second});
}

inline void devicesAnswersEveryOriginOfThatKeyIdOnly(PushKeyStoring& store) {
  const PushDevice a = deviceWith("a", "k1", std::string(kOrigin));
  const PushDevice b = deviceWith("b", "k1", std::string(kOtherOrigin));
  const PushDevice c = deviceWith("c", "k2", "https://third.example.com");
  for (const PushDevice* device : {&a, &b, &c}) ASSERT_TRUE(store.save(*device).has_value());
  EXPECT_EQ(byOrigin(store.devices("k1")), byOrigin({a, b}));
  EXPECT_EQ(store.devices("k2"), std::vector<PushDevice>{c});
  EXPECT_TRUE(store.devices("K1").empty());
}

inline void originsAreMatchedExactly(PushKeyStoring& store) {
  ASSERT_TRUE(store.save(deviceWith("d1", "k1", std::string(kOrigin))).has_value());
  for (std::string_view near :
       {"https://chat.example.com/", "HTTPS://chat.example.com", "https://chat.example.co", ""})
    EXPECT_EQ(store.device(near), std::nullopt) << near;
}

inline void removeDeletesOnlyThatOrigin(PushKeyStoring& store) {
  const PushDevice kept = deviceWith("kept", "k1", std::string(kOtherOrigin));
  ASSERT_TRUE(store.save(deviceWith("gone", "k1", std::string(kOrigin))).has_value());
  ASSERT_TRUE(store.save(kept).has_value());
  store.remove(kOrigin);
  store.remove("https://never.example.com");
  EXPECT_EQ(store.device(kOrigin), std::nullopt);
  EXPECT_EQ(store.devices("k1"), std::vector<PushDevice>{kept});
}

inline void saveOfADeviceWithoutJsonFormFailsAndStoresNothing(PushKeyStoring& store) {
  PushDevice device = deviceWith("d1", "k1", std::string(kOrigin));
  device.token = "\xff\xfe";  // not UTF-8: no JSON text holds it
  EXPECT_EQ(store.save(device),
            std::unexpected(PushKeyStoreError{platform::KeychainStatus::param}));
  EXPECT_EQ(store.device(kOrigin), std::nullopt);
}

}  // namespace contract

inline const KeyStoreContractCase kKeyStoreContract[] = {
    {"emptyStoreAnswersNothing", contract::emptyStoreAnswersNothing},
    {"savedDeviceReadsBackByOriginAndKeyId", contract::savedDeviceReadsBackByOriginAndKeyId},
    {"saveReplacesTheDeviceOfTheSameOrigin", contract::saveReplacesTheDeviceOfTheSameOrigin},
    {"devicesAnswersEveryOriginOfThatKeyIdOnly",
     contract::devicesAnswersEveryOriginOfThatKeyIdOnly},
    {"originsAreMatchedExactly", contract::originsAreMatchedExactly},
    {"removeDeletesOnlyThatOrigin", contract::removeDeletesOnlyThatOrigin},
    {"saveOfADeviceWithoutJsonFormFailsAndStoresNothing",
     contract::saveOfADeviceWithoutJsonFormFailsAndStoresNothing},
};

/// Runs a contract case on `makeStore()`'s fresh store; a store's test derives from it.
class KeyStoreContractTest : public ::testing::TestWithParam<KeyStoreContractCase> {
 protected:
  virtual std::unique_ptr<PushKeyStoring> makeStore() = 0;
  void checkContract() {
    const std::unique_ptr<PushKeyStoring> store = makeStore();
    GetParam().check(*store);
  }
};

/// The case's name, for INSTANTIATE_TEST_SUITE_P.
inline std::string contractCaseName(const ::testing::TestParamInfo<KeyStoreContractCase>& info) {
  return std::string(info.param.name);
}

}  // namespace norvo::testing
