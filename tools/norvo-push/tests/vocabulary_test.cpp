// thread-id and categories: what the main application computes and registers.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <string>
#include <string_view>

#include "norvo/platform/crypto.hpp"
#include "norvo/push/category.hpp"
#include "norvo/push/thread_id.hpp"
#include "process.hpp"

namespace norvo::cli::testing {
namespace {

class CliVocabularyTest : public CliTest {
 protected:
  std::string threadId(std::string_view slug, const std::string& keyFile) {
    const RunResult result = cli({"thread-id", "--slug", std::string(slug), "--key-file", keyFile});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with('\n'));
    return result.out.substr(0, result.out.size() - 1);
  }
};

TEST_F(CliVocabularyTest, ThreadIdIsTheKeyedIdentifierOfTheSlug) {
  const std::string key(32, 'k');
  const std::string keyFile = cli.keyFile("k.key", key);
  const std::string id = threadId("launch", keyFile);

  EXPECT_EQ(id, PushThreadID::compute("launch", platform::SymmetricKey(platform::bytesOf(key))));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(threadId("launch", keyFile), id);
  EXPECT_NE(threadId("Launch", keyFile), id);
  EXPECT_NE(threadId("launch", cli.keyFile("other.key", std::string(32, 'o'))), id);
  EXPECT_EQ(threadId("", keyFile).size(), 16u);
}

TEST_F(CliVocabularyTest, CategoriesAreTheRegisteredOnesInDeclaredOrder) {
  for (const bool writtenInApp : {false, true}) {
    std::vector<std::string> args{"categories"};
    if (writtenInApp) args.push_back("--written-in-app");
    const RunResult result = cli(args);
    ASSERT_EQ(result.status, 0) << result.err;

    const auto registered = PushCategories::all(writtenInApp);
    boost::json::array expected;
    for (const char* identifier : {"norvo.message", "norvo.assigned", "norvo.note"}) {
      for (const auto& category : registered)
        if (category.identifier == identifier) expected.push_back(category.toJson());
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(result.json(), expected) << "writtenInApp " << writtenInApp;
    // Text input only where the user writes on the notification itself.
    EXPECT_EQ(result.out.find("textInput") != std::string::npos, !writtenInApp);
  }
}

}  // namespace
}  // namespace norvo::cli::testing
