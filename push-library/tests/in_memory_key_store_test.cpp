#include "norvo/push/in_memory_key_store.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

PushDevice device(std::string origin, std::string keyID, std::string id = "d") {
  return PushDevice{std::move(id), std::move(keyID), platform::SecretBytes(32, 1),
                    std::move(origin), "t"};
}

TEST(InMemoryStore, LaterDeviceWithTheSameOriginWins) {
  const auto store =
      InMemoryPushKeyStore::make({device("https://a", "a"), device("https://a", "b")});
  EXPECT_EQ(store->count(), 1);
  EXPECT_EQ(store->device("https://a"), device("https://a", "b"));
  EXPECT_TRUE(store->devices("a").empty());
}

TEST(InMemoryStore, EmptyStoreAnswersNothing) {
  const auto store = InMemoryPushKeyStore::make({});
  EXPECT_EQ(store->count(), 0);
  EXPECT_EQ(store->device("https://a"), std::nullopt);
  EXPECT_TRUE(store->devices("a").empty());
}

TEST(InMemoryStore, SaveReplacesOrAddsAndRemoveDeletes) {
  const auto store = InMemoryPushKeyStore::make({device("https://a", "k")});
  ASSERT_TRUE(store->save(device("https://a", "k2")).has_value());
  EXPECT_EQ(store->count(), 1);
  ASSERT_TRUE(store->save(device("https://b", "k2")).has_value());
  EXPECT_EQ(store->count(), 2);
  EXPECT_EQ(store->devices("k2").size(), 2u);
  store->remove("https://nowhere");
  EXPECT_EQ(store->count(), 2);
  store->remove("https://a");
  EXPECT_EQ(store->count(), 1);
  EXPECT_EQ(store->device("https://a"), std::nullopt);
}

TEST(InMemoryStore, OriginsAreUsedExactlyAsGiven) {
  const auto store = InMemoryPushKeyStore::make({device("https://a.example", "k")});
  EXPECT_EQ(store->device("https://A.example"), std::nullopt);
  EXPECT_EQ(store->device("https://a.example/"), std::nullopt);
}

TEST(InMemoryStore, HoldersShareOneTableAndKeepTheirCopies) {
  const auto store = InMemoryPushKeyStore::make({device("https://a", "k")});
  std::shared_ptr<PushKeyStoring> other = store;
  const auto before = store->device("https://a");
  ASSERT_TRUE(other->save(device("https://a", "k9")).has_value());
  EXPECT_EQ(store->device("https://a")->keyID, "k9");
  EXPECT_EQ(before->keyID, "k");  // a copy handed out earlier is unchanged
}

TEST(KeyStoreError, EqualWhenStatusesAreEqual) {
  EXPECT_EQ(PushKeyStoreError{-25299}, PushKeyStoreError{-25299});
  EXPECT_NE(PushKeyStoreError{-25299}, PushKeyStoreError{-50});
}

}  // namespace
}  // namespace norvo
