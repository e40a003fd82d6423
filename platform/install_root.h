// Where the system is installed, and how names inside it are found.
//
// The install root is /opt/varnguard unless the environment variable
// VARNGUARD_HOME names another folder.  Every program of the system finds its
// files there.  The system's own file lists spell some names in more than one
// letter case (blockip.txt and BlockIp.txt), so names inside the root are
// looked up without regard to the case of ASCII letters.
#ifndef VARNGUARD_PLATFORM_INSTALL_ROOT_H_
#define VARNGUARD_PLATFORM_INSTALL_ROOT_H_

#include <filesystem>
#include <string_view>

namespace varnguard::platform {

inline constexpr std::string_view kDefaultInstallRoot = "/opt/varnguard";

// VARNGUARD_HOME when set and not empty, otherwise /opt/varnguard.
std::filesystem::path InstallRoot();

// The path of `relative` (one or more '/'-separated names) under `dir`.  Each
// name that does not exist as spelt is matched against the names in its
// folder ignoring ASCII case; the first match in name order is taken.  Names
// that match nothing keep their spelling, so the result is also the path at
// which to create a missing file.
std::filesystem::path FindInFolder(const std::filesystem::path& dir, std::string_view relative);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_INSTALL_ROOT_H_
