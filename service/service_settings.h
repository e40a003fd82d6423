// The settings of the management service, read once at start from
// <install root>/VarnguardSer.ini, section [VarnguardSer].
#ifndef VARNGUARD_SERVICE_SERVICE_SETTINGS_H_
#define VARNGUARD_SERVICE_SERVICE_SETTINGS_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::service {

inline constexpr std::string_view kSettingsFileName = "VarnguardSer.ini";
inline constexpr std::string_view kSettingsSection = "VarnguardSer";

struct ServiceSettings {
  // Shared with the management console; while empty every chkhost is refused.
  std::string console_key;
  // Host (and optional ":port") of the update server; while empty every
  // download fails to fetch its list.
  std::string update_host;
  // IPv4 address to listen on; empty means every local address.
  std::string listen_address;
  int port = 6688;
  // Run without a shell after a download; words split by SplitCommandLine.
  std::string restart_command = "vgdhost reset";
  int max_connections = 64;
  // Connections served at once for one peer address.
  int max_connections_per_address = 8;
  // Seconds from the accept to the first command carried out.
  int first_command_timeout_seconds = 10;
  int idle_timeout_seconds = 600;
  // Bounds of one download command: seconds for all its fetches together,
  // the low-speed limit (bytes a second averaged over so many seconds) and
  // the largest file in bytes.
  int download_timeout_seconds = 300;
  int download_low_speed = 1024;
  int download_low_speed_seconds = 30;
  int download_max_bytes = 16 * 1024 * 1024;
};

// Reads the settings file (a missing file gives the defaults).  A number
// outside its accepted range falls back to its default.  Every such
// fallback, and an empty console key or update host, adds a line to
// *problems (English, for the event log), so an administrator sees why the
// service refuses what it refuses.
ServiceSettings LoadServiceSettings(const std::filesystem::path& root,
                                    std::vector<std::string>* problems);

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_SERVICE_SETTINGS_H_
