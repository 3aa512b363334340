#include "norvo/push/thread_id.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace norvo {
namespace {

using testing::keyFilledWith;

bool isUrlSafe(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(ThreadID, IsTheUrlSafeFirstTwelveBytesOfTheHmac) {
  // RFC 4231 case 2: key "Jefe", data "what do ya want for nothing?"; its HMAC-SHA-256 starts
  // 5b dc c1 46 bf 60 75 4e 6a 04 24 26, which is "W9zBRr9gdU5qBCQm" in URL-safe base64.
  const platform::SymmetricKey jefe(platform::bytesOf("Jefe"));
  EXPECT_EQ(PushThreadID::compute("what do ya want for nothing?", jefe), "W9zBRr9gdU5qBCQm");
}

TEST(ThreadID, SixteenUrlSafeCharactersForEverySlug) {
  const auto key = keyFilledWith(0x42);
  for (std::string slug : {std::string(), std::string("general"), std::string(10000, 'x'),
                           std::string("\xff\x00\xfe", 3), std::string("团队-🚀")}) {
    const std::string id = PushThreadID::compute(slug, key);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(isUrlSafe(id)) << id;
    EXPECT_EQ(id, PushThreadID::compute(slug, key));  // stable
  }
}

TEST(ThreadID, KeySlugCaseAndNormalisationAllMatter) {
  const auto key = keyFilledWith(0x42);
  const std::string id = PushThreadID::compute("caf\u00e9", key);  // precomposed é
  EXPECT_NE(id, PushThreadID::compute("cafe\u0301", key));         // e + combining acute
  EXPECT_NE(id, PushThreadID::compute("CAF\u00c9", key));
  EXPECT_NE(id, PushThreadID::compute("caf\u00e9", keyFilledWith(0x43)));
  EXPECT_EQ(PushThreadID::compute("", platform::SymmetricKey(platform::Bytes{})).size(), 16u);
}

TEST(ThreadID, NeverContainsPlusSlashOrPadding) {
  const auto key = keyFilledWith(0x07);
  for (int i = 0; i < 500; ++i) {
    const std::string id = PushThreadID::compute("slug-" + std::to_string(i), key);
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace norvo
