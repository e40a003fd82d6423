/*
 * Builds ServiceSettings from the settings file. Strings are taken as they are, numbers go through
 * ReadNumber's range check, and each substituted default or empty required string appends an
 * English line to *problems. A default-constructed ServiceSettings supplies every fallback, so the
 * defaults live only in the struct's member initializers.
 */
#include "service/service_settings.h"

#include <limits>

#include "platform/ini_file.h"
#include "platform/install_root.h"

namespace varnguard::service {
namespace {

int ReadNumber(const platform::IniFile& ini, std::string_view key, int fallback, int low, int high,
               std::vector<std::string>* problems) {
  // fallback is passed to GetInt as its default value.
  const std::int32_t value = ini.GetInt(kSettingsSection, key, fallback);
  if (value >= low && value <= high) return value;
  // For example port = 70000 adds "VarnguardSer.ini - port = 70000 is outside 1..65535, 6688
  // used".
  problems->push_back(std::string(kSettingsFileName) + " - " + std::string(key) + " = " +
                      std::to_string(value) + " is outside " + std::to_string(low) + ".." +
                      std::to_string(high) + ", " + std::to_string(fallback) + " used");
  return fallback;
}

}  // namespace

ServiceSettings LoadServiceSettings(const std::filesystem::path& root,
                                    std::vector<std::string>* problems) {
  const platform::IniFile ini =
      platform::IniFile::Load(platform::FindInFolder(root, kSettingsFileName));
  // Holds the member-initializer values used as fallbacks, kept apart from the settings being
  // filled.
  ServiceSettings defaults;
  ServiceSettings settings;
  // String settings get no range check; an empty console key or update host is only reported
  // further down.
  settings.console_key = ini.GetString(kSettingsSection, "consolekey", "");
  settings.update_host = ini.GetString(kSettingsSection, "updatehost", "");
  settings.listen_address = ini.GetString(kSettingsSection, "listenaddress", "");
  settings.port = ReadNumber(ini, "port", defaults.port, 1, 65535, problems);
  settings.restart_command =
      ini.GetString(kSettingsSection, "restartcommand", defaults.restart_command);
  settings.max_connections =
      ReadNumber(ini, "maxconnections", defaults.max_connections, 1, 100000, problems);
  settings.max_connections_per_address = ReadNumber(
      ini, "maxconnectionsperaddress", defaults.max_connections_per_address, 1, 100000, problems);
  settings.first_command_timeout_seconds = ReadNumber(
      ini, "firstcommandtimeout", defaults.first_command_timeout_seconds, 1, 3600, problems);
  settings.idle_timeout_seconds =
      ReadNumber(ini, "idletimeout", defaults.idle_timeout_seconds, 1, 86400 * 7, problems);
  settings.download_timeout_seconds =
      ReadNumber(ini, "downloadtimeout", defaults.download_timeout_seconds, 1, 86400, problems);
  settings.download_low_speed =
      ReadNumber(ini, "downloadlowspeed", defaults.download_low_speed, 1, 1 << 30, problems);
  settings.download_low_speed_seconds = ReadNumber(
      ini, "downloadlowspeedtime", defaults.download_low_speed_seconds, 1, 3600, problems);
  settings.download_max_bytes = ReadNumber(ini, "downloadmaxbytes", defaults.download_max_bytes, 1,
                                           std::numeric_limits<std::int32_t>::max(), problems);
  // These are reported without failing the load; the empty values are returned as read.
  if (settings.console_key.empty()) {
    problems->push_back(std::string(kSettingsFileName) +
                        " - consolekey is empty: every chkhost is refused");
  }
  if (settings.update_host.empty()) {
    problems->push_back(std::string(kSettingsFileName) +
                        " - updatehost is empty: every download fails to fetch its list");
  }
  return settings;
}

}  // namespace varnguard::service
