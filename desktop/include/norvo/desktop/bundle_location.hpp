#pragma once

/// Where the extension bundle norvo-notify hosts is, and whether a folder given as one looks
/// like a bundle at all, before its Info.plist is read.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvo::desktop {

/// The bundle hosted when none is named: `fromExecutableFolder` (the install's path from its
/// bin folder to the bundle, or an absolute path) taken from the folder of the running
/// executable, so that an install into any prefix finds its own bundle.
std::filesystem::path defaultBundle(std::string_view fromExecutableFolder);

/// Nothing when `bundle` is a folder holding Contents/Info.plist; otherwise one line that
/// names the path and what is wrong: no such folder, not a folder, no Contents/Info.plist.
std::expected<void, std::string> checkBundleFolder(const std::filesystem::path& bundle);

}  // namespace norvo::desktop
