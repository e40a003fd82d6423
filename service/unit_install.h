// Registering the service with systemd (/install) and removing it
// (/uninstall).
//
// The registration is a unit file VarnguardSer.service in the unit folder,
// /etc/systemd/system unless VARNGUARD_UNITDIR names another, plus the link
// in multi-user.target.wants/ that starts it at boot (what `systemctl enable`
// makes).  The unit's Description= holds the service description; systemd
// reads unit files as UTF-8, so the unit file is UTF-8 while the console
// texts stay GBK.
//
// The outcomes follow the service registration the system has always had,
// with Linux error numbers in place of the service manager's:
//   a unit that exists already        -> installation failed, (17) EEXIST
//   /uninstall without a unit         -> "OpenService failed (2)", ENOENT
//   unit folder missing or read-only  -> "OpenSCManager failed (%d)"
//   own path unknown or unusable      -> "Cannot install service (%d)"
// The description is written in the same step as the unit, so the warning
// "installed, but the description could not be written" has no case here.
#ifndef VARNGUARD_SERVICE_UNIT_INSTALL_H_
#define VARNGUARD_SERVICE_UNIT_INSTALL_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnguard::service {

inline constexpr std::string_view kUnitFileName = "VarnguardSer.service";
inline constexpr std::string_view kDefaultUnitFolder = "/etc/systemd/system";

// VARNGUARD_UNITDIR when set and not empty, otherwise /etc/systemd/system.
std::filesystem::path UnitFolder();

// The service description (GBK), with the vendor's web address.
std::string ServiceDescription();

// The unit file's text (UTF-8) for the program at `program`; `home` is put
// into the unit's environment as VARNGUARD_HOME when given.  nullopt when a
// path holds a control character, which a unit file cannot carry.
std::optional<std::string> UnitFileText(const std::filesystem::path& program,
                                        const std::optional<std::string>& home);

// InstallSer: writes the unit for the running program (its VARNGUARD_HOME,
// when set, goes with it).  Returns the console line (GBK, no line end).
std::string InstallSer(const std::filesystem::path& unit_folder);

// UninstallSer: removes the unit and its boot link.  A running service is
// not stopped.  Returns the console line (GBK, no line end).
std::string UninstallSer(const std::filesystem::path& unit_folder);

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_UNIT_INSTALL_H_
