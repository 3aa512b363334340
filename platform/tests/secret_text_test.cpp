#include "norvo/platform/secret_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "freed_memory_watch.hpp"
#include "norvo/platform/base64.hpp"

namespace norvo::platform {
namespace {

using norvo::testing::FreedMemoryWatch;

constexpr std::string_view kSecret = "secret-4f1d-words";

TEST(FreedMemoryWatch, SeesTheCopiesAStringLeavesBehind) {
  // The watch itself: a std::string that grows leaves its old memory unwiped.
  const FreedMemoryWatch watch(kSecret);
  {
    std::string text(kSecret);
    text.append(200, 'x');  // out of the small-string buffer
    text.append(2000, 'x');
  }
  EXPECT_GT(watch.copiesFreed(), 0u);
}

TEST(SecretText, LeavesNoCopyWhenItGrowsOrGoes) {
  const FreedMemoryWatch watch(kSecret);
  {
    SecretText text(kSecret);
    for (int i = 0; i < 100; ++i) text.append("more and more text to make it grow");
    text += '!';
    text.extend(4096);
    EXPECT_TRUE(text.reveal().starts_with(kSecret));
  }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

TEST(SecretText, AShortSecretIsWipedToo) {
  const FreedMemoryWatch watch("pin4");
  { const SecretText text("pin4"); }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

TEST(SecretText, MovingLeavesNothingBehindAndAssignmentWipesWhatWasThere) {
  const FreedMemoryWatch watch(kSecret);
  {
    SecretText first(kSecret);
    SecretText second(std::move(first));
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): moved-from holds nothing
    EXPECT_EQ(second.reveal(), kSecret);
    second = SecretText("other");
    EXPECT_EQ(second.reveal(), "other");
  }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

TEST(SecretText, TruncateAndClearKeepTheFrontOnly) {
  SecretText text("abcdef");
  text.truncate(3);
  EXPECT_EQ(text.reveal(), "abc");
  text.truncate(10);  // never longer
  EXPECT_EQ(text.reveal(), "abc");
  text.clear();
  EXPECT_TRUE(text.empty());
  text += "x";
  EXPECT_EQ(text.reveal(), "x");
}

TEST(SecretText, ExtendGivesRoomToWriteInPlace) {
  SecretText text("key=");
  const std::span<char> room = text.extend(3);
  ASSERT_EQ(room.size(), 3u);
  room[0] = 'a', room[1] = 'b', room[2] = 'c';
  EXPECT_EQ(text.reveal(), "key=abc");
}

TEST(Base64Secret, EncodesAsBase64EncodeDoes) {
  Bytes bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(base64EncodeSecret(bytes).reveal(), base64Encode(bytes)) << i;
    SecretText appended("x:");
    base64EncodeTo(bytes, appended);
    EXPECT_EQ(appended.reveal(), "x:" + base64Encode(bytes)) << i;
    bytes.push_back(static_cast<std::uint8_t>(i * 53 + 7));
  }
}

TEST(Base64Secret, LeavesNoCopyOfTheKeyText) {
  const SecretBytes key(32, 0xa5);
  const std::string keyText = base64Encode(key);
  const FreedMemoryWatch watch(keyText);
  {
    SecretText text("{\"key\":\"");
    base64EncodeTo(key, text);
    text += "\"}";
    EXPECT_NE(text.reveal().find(keyText), std::string_view::npos);
  }
  EXPECT_EQ(watch.copiesFreed(), 0u);
}

}  // namespace
}  // namespace norvo::platform
