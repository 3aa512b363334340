// Finding the executable a bundle names: only a plain file name inside Contents/MacOS.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "keychain_fixture.hpp"
#include "norvo/desktop/extension_host.hpp"

namespace norvo::desktop {
namespace {

namespace fs = std::filesystem;

// A bundle whose Info.plist names `name`, with an executable file `MacOS/real` beside it.
fs::path makeBundle(const fs::path& folder, std::string_view name) {
  const fs::path bundle = folder / "Test.appex";
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>"
      << name << "</string></dict></plist>\n";
  std::ofstream(bundle / "Contents" / "MacOS" / "real") << "#!/bin/sh\n";
  ::chmod((bundle / "Contents" / "MacOS" / "real").c_str(), 0700);
  return bundle;
}

TEST(BundleExecutableTest, FindsTheNamedExecutableInMacOS) {
  const norvo::testing::TemporaryDirectory folder;
  const auto bundle = makeBundle(folder.path(), "real");
  const auto executable = bundleExecutable(bundle);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  EXPECT_EQ(*executable, bundle / "Contents" / "MacOS" / "real");
}

TEST(BundleExecutableTest, RefusesNamesThatLeaveTheBundleOrNameNothing) {
  for (const std::string_view name : {"../MacOS/real", "/bin/sh", "..", "", "missing"}) {
    SCOPED_TRACE(name);
    const norvo::testing::TemporaryDirectory folder;
    EXPECT_FALSE(bundleExecutable(makeBundle(folder.path(), name)).has_value());
  }
}

TEST(BundleExecutableTest, RefusesABundleWithoutInfoPlist) {
  const norvo::testing::TemporaryDirectory folder;
  EXPECT_FALSE(bundleExecutable(folder.path()).has_value());
}

}  // namespace
}  // namespace norvo::desktop
