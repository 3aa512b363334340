// The key store setting as a bundle's Info.plist states it, read from real files.

#include "norvo/push/key_store_setting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvo {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string_view name;
  /// The <key>NorvoKeyStore</key> entry and its value, as written; empty: no such key.
  std::string_view entry;
  std::expected<KeyStoreChoice, KeyStoreSettingError> expected;
};

const Case kCases[] = {
    {/*name=*/"absent", /*entry=*/"", /*expected=*/KeyStoreChoice::keychain},
    {"keychain", "<key>NorvoKeyStore</key><string>keychain</string>", KeyStoreChoice::keychain},
    {"secretService", "<key>NorvoKeyStore</key><string>secret-service</string>",
     KeyStoreChoice::secretService},
    {"unknown", "<key>NorvoKeyStore</key><string>keyring</string>",
     std::unexpected(KeyStoreSettingError::unknownKeyStore)},
    // Names are exact: a spelling that merely resembles one is still unknown.
    {"otherCase", "<key>NorvoKeyStore</key><string>Secret-Service</string>",
     std::unexpected(KeyStoreSettingError::unknownKeyStore)},
    {"empty", "<key>NorvoKeyStore</key><string></string>",
     std::unexpected(KeyStoreSettingError::unknownKeyStore)},
    {"integer", "<key>NorvoKeyStore</key><integer>1</integer>",
     std::unexpected(KeyStoreSettingError::keyStoreNotText)},
    {"boolean", "<key>NorvoKeyStore</key><true/>",
     std::unexpected(KeyStoreSettingError::keyStoreNotText)},
    {"dictionary", "<key>NorvoKeyStore</key><dict><key>a</key><string>keychain</string></dict>",
     std::unexpected(KeyStoreSettingError::keyStoreNotText)},
};

class KeyStoreSetting : public ::testing::TestWithParam<Case> {
 protected:
  KeyStoreSetting() {
    std::string pattern = (fs::temp_directory_path() / "norvo-setting-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~KeyStoreSetting() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A bundle whose Info.plist holds the access group and `entry`, as the extension's does.
  platform::Bundle bundleWith(std::string_view entry) const {
    const fs::path plist = dir_ / "Info.plist";
    std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                            "<dict><key>NorvoKeychainAccessGroup</key><string>g</string>"
                         << entry << "</dict></plist>\n";
    return platform::Bundle::withInfoPlist(plist);
  }

  fs::path dir_;
};

TEST_P(KeyStoreSetting, ReadsTheChoiceOrSaysWhyNot) {
  const Case& c = GetParam();
  const platform::Bundle bundle = bundleWith(c.entry);
  EXPECT_EQ(keyStoreChoice(bundle), c.expected);
  if (!c.expected) {
    // The words name the key, the file and the values it takes.
    const std::string words = keyStoreSettingWords(bundle, c.expected.error());
    EXPECT_NE(words.find("NorvoKeyStore in " + bundle.infoPlistPath().string()), std::string::npos)
        << words;
    EXPECT_NE(words.find("(keychain or secret-service)"), std::string::npos) << words;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyStoreSetting, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(KeyStoreSettingBundle, NoInfoPlistMeansTheKeychain) {
  const auto bundle = platform::Bundle::withInfoPlist("/nonexistent/Contents/Info.plist");
  EXPECT_EQ(keyStoreChoice(bundle), KeyStoreChoice::keychain);
}

TEST(KeyStoreChoiceName, NamesReadBack) {
  for (const KeyStoreChoice choice : {KeyStoreChoice::keychain, KeyStoreChoice::secretService})
    EXPECT_EQ(keyStoreChoiceNamed(name(choice)), choice);
  EXPECT_EQ(keyStoreChoiceNamed("secret_service"), std::nullopt);
}

}  // namespace
}  // namespace norvo
