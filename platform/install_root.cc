/*
 * Finds the install folder from the environment and builds paths under a folder one name at a
 * time. When a name does not exist as spelt, it falls back to a case-insensitive match in its
 * folder.
 */
#include "platform/install_root.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "common/ascii.h"

namespace varnguard::platform {

std::filesystem::path InstallRoot() {
  const char* home = std::getenv("VARNGUARD_HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  return std::filesystem::path(kDefaultInstallRoot);
}

std::filesystem::path FindInFolder(const std::filesystem::path& dir, std::string_view relative) {
  std::filesystem::path result = dir;
  // Once a name matches nothing, no folder below it can exist, so the remaining names are appended
  // without listing.
  bool searching = true;  // stop listing folders once a name is missing
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Empty names from doubled or trailing slashes are skipped, so "a//b/" resolves like "a/b".
    if (name.empty()) continue;

    std::error_code ec;
    std::filesystem::path exact = result / std::string(name);
    // symlink_status makes a dangling symbolic link count as existing, so it is taken as spelt.
    if (!searching || std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
      result = std::move(exact);
      continue;
    }
    std::optional<std::string> found;
    // A folder that cannot be listed sets ec, which ends the loop with no match.
    for (auto it = std::filesystem::directory_iterator(result, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string candidate = it->path().filename().string();
      // Among several case variants the smallest name in byte order wins, e.g. BlockIp.txt before
      // blockip.txt.
      if (EqualsIgnoreAsciiCase(candidate, name) && (!found || candidate < *found)) {
        found = std::move(candidate);
      }
    }
    if (found) {
      result /= *found;
    } else {
      result = std::move(exact);
      searching = false;
    }
  }
  return result;
}

}  // namespace varnguard::platform
