#include "norvo/platform/bundle.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace norvo::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "norvo-bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string xmlPlist(std::string_view dictionaryBody) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n") +
         std::string(dictionaryBody) + "\n</dict>\n</plist>\n";
}

// The same property list in the binary form, written by libplist.
std::string toBinary(std::string_view xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  EXPECT_NE(root, nullptr);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  std::free(bytes);
  return binary;
}

PropertyListValue value(PropertyListValue::Storage storage) {
  return PropertyListValue(std::move(storage));
}

struct ValueCase {
  std::string_view name;
  std::string_view xmlValue;  // the value stored under "Value"
  PropertyListValue expected;
};

// Shown in test output by its name.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

const ValueCase kValueCases[] = {
    {"Text", "<string>N0RV0TEAM1.com.norvolabs.norvo.shared</string>",
     value(std::string("N0RV0TEAM1.com.norvolabs.norvo.shared"))},
    {"EmptyText", "<string></string>", value(std::string())},
    {"TextWithEscapes", "<string>a &amp; b &lt;c&gt;</string>", value(std::string("a & b <c>"))},
    {"Integer", "<integer>42</integer>", value(std::int64_t{42})},
    {"NegativeInteger", "<integer>-7</integer>", value(std::int64_t{-7})},
    {"True", "<true/>", value(true)},
    {"False", "<false/>", value(false)},
    {"Real", "<real>1.5</real>", value(1.5)},
    {"Data", "<data>AAEC/w==</data>", value(Bytes{0x00, 0x01, 0x02, 0xff})},
    {"Date", "<date>2001-01-01T00:01:40Z</date>",
     value(PropertyListValue::Date(std::chrono::seconds(978'307'200 + 100)))},
    {"Array", "<array><string>a</string><integer>1</integer></array>",
     value(PropertyListValue::Array{value(std::string("a")), value(std::int64_t{1})})},
    {"Dictionary", "<dict><key>inner</key><true/></dict>",
     value(PropertyListValue::Dictionary{{"inner", value(true)}})},
};

enum class Form { xml, binary };
void PrintTo(Form form, std::ostream* os) { *os << (form == Form::xml ? "xml" : "binary"); }

class BundleValue : public ::testing::TestWithParam<std::tuple<ValueCase, Form>> {};

TEST_P(BundleValue, ReadsEachTypeInBothForms) {
  const auto& [c, form] = GetParam();
  TempDirectory dir;
  const std::string xml =
      xmlPlist("<key>Other</key><string>x</string>\n<key>Value</key>" + std::string(c.xmlValue));
  writeFile(dir.path() / "Info.plist", form == Form::xml ? xml : toBinary(xml));

  const Bundle bundle = Bundle::withInfoPlist(dir.path() / "Info.plist");
  const auto found = bundle.objectForInfoDictionaryKey("Value");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, c.expected);
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("value").has_value());  // case-sensitive
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Missing").has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleValue,
                         ::testing::Combine(::testing::ValuesIn(kValueCases),
                                            ::testing::Values(Form::xml, Form::binary)),
                         [](const auto& tc) {
                           return std::string(std::get<0>(tc.param).name) +
                                  (std::get<1>(tc.param) == Form::xml ? "Xml" : "Binary");
                         });

TEST(Bundle, TypedAccessorsAnswerOnlyTheirOwnType) {
  const PropertyListValue text = value(std::string("group"));
  ASSERT_NE(text.string(), nullptr);
  EXPECT_EQ(*text.string(), "group");
  EXPECT_EQ(text.integer(), nullptr);
  EXPECT_EQ(text.boolean(), nullptr);

  const PropertyListValue number = value(std::int64_t{5});
  EXPECT_EQ(number.string(), nullptr);
  ASSERT_NE(number.integer(), nullptr);
  EXPECT_EQ(*number.integer(), 5);
}

// Each of these files holds no usable info dictionary: every look-up answers none.
struct UnusableCase {
  std::string_view name;
  std::string (*contents)();  // null: no file at all
};

// Shown in test output by its name.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

std::string deeplyNested() {
  std::string body = "<key>Value</key>";
  for (int i = 0; i < 1000; ++i) body += "<array>";
  for (int i = 0; i < 1000; ++i) body += "</array>";
  return xmlPlist("<key>Other</key><string>x</string>" + body);
}

const UnusableCase kUnusableCases[] = {
    {"MissingFile", nullptr},
    {"EmptyFile", [] { return std::string(); }},
    {"Garbage", [] { return std::string("\x01\x02 this is not a property list \xff"); }},
    {"TruncatedXml", [] { return xmlPlist("<key>Other</key><string>x</string>").substr(0, 60); }},
    {"UnclosedString", [] { return xmlPlist("<key>Other</key><string>x"); }},
    {"TopLevelArray",
     [] {
       return std::string(
           "<?xml version=\"1.0\"?><plist "
           "version=\"1.0\"><array><string>x</string></array></plist>");
     }},
    {"TopLevelString",
     [] {
       return std::string(
           "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>");
     }},
    {"BinaryHeaderOnly", [] { return std::string("bplist00"); }},
    {"BinaryTruncated",
     [] {
       const std::string binary = toBinary(xmlPlist("<key>Other</key><string>x</string>"));
       return binary.substr(0, binary.size() - 10);
     }},
    {"NestedTooDeep", deeplyNested},
};

class BundleUnusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(BundleUnusable, AnswersNoneForEveryKey) {
  const UnusableCase& c = GetParam();
  TempDirectory dir;
  if (c.contents != nullptr) writeFile(dir.path() / "Info.plist", c.contents());

  const Bundle bundle = Bundle::withInfoPlist(dir.path() / "Info.plist");
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Other").has_value());
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Value").has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleUnusable, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Bundle, DirectoryInPlaceOfTheFileAnswersNone) {
  TempDirectory dir;
  fs::create_directory(dir.path() / "Info.plist");
  const Bundle bundle = Bundle::withInfoPlist(dir.path() / "Info.plist");
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Other").has_value());
}

TEST(Bundle, InfoPlistSitsBesideTheExecutablesFolder) {
  EXPECT_EQ(Bundle::infoPlistPathForExecutable(
                "/opt/Norvo/X.appex/Contents/MacOS/NorvoMacNotificationService"),
            fs::path("/opt/Norvo/X.appex/Contents/Info.plist"));
}

TEST(Bundle, CopiesShareTheDictionaryReadOnce) {
  TempDirectory dir;
  writeFile(dir.path() / "Info.plist", xmlPlist("<key>Value</key><string>first</string>"));
  const Bundle bundle = Bundle::withInfoPlist(dir.path() / "Info.plist");
  // A later change to the file is not seen: the dictionary was read when the bundle was made.
  writeFile(dir.path() / "Info.plist", xmlPlist("<key>Value</key><string>second</string>"));
  const Bundle copy = bundle;
  ASSERT_TRUE(copy.objectForInfoDictionaryKey("Value").has_value());
  EXPECT_EQ(*copy.objectForInfoDictionaryKey("Value")->string(), "first");
}

}  // namespace
}  // namespace norvo::platform
