#include "norvo/desktop/bundle_location.hpp"

#include <system_error>

namespace norvo::desktop {

std::filesystem::path defaultBundle(std::string_view fromExecutableFolder) {
  std::error_code error;
  // The link names the executable actually running, wherever it was installed or moved.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::path(fromExecutableFolder);
  return (executable.parent_path() / fromExecutableFolder).lexically_normal();
}

std::expected<void, std::string> checkBundleFolder(const std::filesystem::path& bundle) {
  std::error_code error;
  const auto status = std::filesystem::status(bundle, error);
  if (!std::filesystem::exists(status))
    return std::unexpected(bundle.string() + ": no such folder (see --bundle)");
  if (!std::filesystem::is_directory(status))
    return std::unexpected(bundle.string() + " is not a folder; a bundle is one (see --bundle)");
  if (!std::filesystem::is_regular_file(bundle / "Contents" / "Info.plist", error))
    return std::unexpected(bundle.string() + " has no Contents/Info.plist: not a bundle");
  return {};
}

}  // namespace norvo::desktop
