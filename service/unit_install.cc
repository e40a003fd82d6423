#include "service/unit_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/build_config.h"
#include "platform/code_page.h"
#include "service/service_texts.h"

namespace varnguard::service {
namespace {

constexpr std::string_view kCannotInstall = "Cannot install service (%d)";
constexpr std::string_view kOpenManagerFailed = "OpenSCManager failed (%d)";
constexpr std::string_view kOpenServiceFailed = "OpenService failed (%d)";

constexpr std::string_view kWantsFolder = "multi-user.target.wants";

// `text` with its "%d" replaced by `code`.  (GBK trail bytes never take
// the value of '%', but a replace needs no format rules at all.)
std::string WithCode(std::string_view text, int code) {
  std::string line(text);
  const std::size_t pos = line.find("%d");
  if (pos != std::string::npos) line.replace(pos, 2, std::to_string(code));
  return line;
}

// A value for a unit file, in double quotes: '\' and '"' escaped, '%'
// doubled (systemd's specifier sign) and, where systemd expands variables
// (command lines), '$' doubled.
std::optional<std::string> QuoteForUnit(std::string_view value, bool command) {
  std::string out = "\"";
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$' && command) out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The service manager's "open": the unit folder must be a folder we may
// write in.  Returns 0 or the errno.
int CheckUnitFolder(const std::filesystem::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  if (access(folder.c_str(), W_OK) != 0) return errno;
  return 0;
}

// Writes `text` to a temporary file in `folder` and links it to `target`,
// which must not exist: the unit appears whole or not at all.  Returns 0 or
// the errno.
int CreateFileExclusively(const std::filesystem::path& folder, const std::filesystem::path& target,
                          std::string_view text) {
  std::string temp = (folder / ".VarnguardSer.service.XXXXXX").string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  std::string_view rest = text;
  while (error == 0 && !rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && link(temp.c_str(), target.c_str()) != 0) error = errno;
  unlink(temp.c_str());
  return error;
}

}  // namespace

std::filesystem::path UnitFolder() {
  const char* folder = std::getenv("VARNGUARD_UNITDIR");
  if (folder != nullptr && *folder != '\0') return folder;
  return std::filesystem::path(kDefaultUnitFolder);
}

std::string ServiceDescription() {
  std::string text(texts::kDescriptionHead);
  text += build::kVendorWebAddress;
  text += texts::kDescriptionTail;
  return text;
}

std::optional<std::string> UnitFileText(const std::filesystem::path& program,
                                        const std::optional<std::string>& home) {
  std::string description;
  for (const char c : platform::AnsiToUtf8(ServiceDescription())) {
    if (c == '%') description.push_back('%');
    description.push_back(c);
  }
  const std::optional<std::string> exec = QuoteForUnit(program.string(), true);
  if (!exec) return std::nullopt;

  std::string text;
  text += "# Written by VarnguardSer /install; removed by VarnguardSer /uninstall.\n";
  text += "[Unit]\n";
  text += "Description=" + description + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + *exec + "\n";
  if (home) {
    const std::optional<std::string> environment = QuoteForUnit("VARNGUARD_HOME=" + *home, false);
    if (!environment) return std::nullopt;
    text += "Environment=" + *environment + "\n";
  }
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string InstallSer(const std::filesystem::path& unit_folder) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return WithCode(kCannotInstall, ec.value());
  std::optional<std::string> home;
  if (const char* value = std::getenv("VARNGUARD_HOME"); value != nullptr && *value != '\0') {
    home = std::filesystem::absolute(value, ec).string();
  }
  const std::optional<std::string> text = UnitFileText(program, home);
  if (!text) return WithCode(kCannotInstall, EINVAL);

  if (const int error = CheckUnitFolder(unit_folder); error != 0) {
    return WithCode(kOpenManagerFailed, error);
  }
  const std::filesystem::path unit = unit_folder / kUnitFileName;
  if (const int error = CreateFileExclusively(unit_folder, unit, *text); error != 0) {
    return WithCode(texts::kInstallFailed, error);
  }
  // Started at boot, like a service of automatic start type.
  const std::filesystem::path wants = unit_folder / kWantsFolder;
  int error = 0;
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) error = errno;
  if (error == 0 && symlink(unit.c_str(), (wants / kUnitFileName).c_str()) != 0 &&
      errno != EEXIST) {
    error = errno;
  }
  if (error != 0) {
    unlink(unit.c_str());  // all or nothing, like creating a service
    return WithCode(texts::kInstallFailed, error);
  }
  return std::string(texts::kInstalled);
}

std::string UninstallSer(const std::filesystem::path& unit_folder) {
  if (const int error = CheckUnitFolder(unit_folder); error != 0) {
    return WithCode(kOpenManagerFailed, error);
  }
  const std::filesystem::path unit = unit_folder / kUnitFileName;
  struct stat st;
  if (lstat(unit.c_str(), &st) != 0) return WithCode(kOpenServiceFailed, errno);
  if (unlink(unit.c_str()) != 0) return WithCode(texts::kDeleteFailed, errno);
  const std::filesystem::path link = unit_folder / kWantsFolder / kUnitFileName;
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  return std::string(texts::kDeleted);
}

}  // namespace varnguard::service
