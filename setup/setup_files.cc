#include "setup/setup_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/install_root.h"

namespace varnguard::setup {
namespace {

namespace fs = std::filesystem;

// The Linux package's list.  The Windows-only names of the old list (the
// manifests, cacls.exe, the directory-service security library and its type
// library, the run-time libraries and the Word manual) have no counterpart
// here; README says why.
// clang-format off
constexpr std::array<std::string_view, 34> kSetupFiles = {
    "Varnguard.so",
    "Varnguard.ini",
    "getdna.txt", "getkeyb.txt", "getkeyc.txt", "postdna.txt", "postkeyb.txt", "postkeyc.txt",
    "pagedn.txt", "pagetop.txt", "pagedown.txt", "pagescript.txt", "blockip.txt",
    "keyfilepath.txt", "keysql.txt", "scriptname.txt", "PostIp.txt",
    "protect_sqli.txt", "protect_xss.txt", "protect_traversal.txt", "protect_webshell.txt",
    "protect_command.txt", "protect_scanner.txt", "protect_spam.txt", "protect_local.txt",
    "protect_off.txt",
    "VarnguardSetup",
    "vgdIIsCmd",
    "addIsapi_IIS_6.0.sh", "delIsapi_IIS_6.0.sh", "addIsapi_IIS_7.0.sh", "delIsapi_IIS_7.0.sh",
    "readme.txt",
    "VarnguardSer",
};
// clang-format on

std::string Reason(const std::error_code& ec) { return ec.message(); }

// Copies `from` to `to`, which must not exist, without ever showing a part
// of it under `to`.  Empty on success, else the reason.
std::string CopyNew(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return ec ? Reason(ec) : "not a regular file";
  const fs::path part = to.parent_path() / ("." + to.filename().string() + ".vgdsetup-part");
  fs::remove(part, ec);
  if (!fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(part, ec);
    return Reason(ec);
  }
  std::string result;
  if (::link(part.c_str(), to.c_str()) != 0) result = std::strerror(errno);
  fs::remove(part, ec);
  return result;
}

}  // namespace

std::span<const std::string_view> SetupFiles() { return kSetupFiles; }

InstallReport InstallPackage(const fs::path& source, const fs::path& root) {
  InstallReport report;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) report.failures.push_back(root.string() + ": " + Reason(ec));
  }
  const fs::path log = platform::FindInFolder(root, "log");
  if (!fs::is_directory(log, ec)) {
    fs::create_directory(log, ec);
    if (ec) report.failures.push_back(log.string() + ": " + Reason(ec));
  }
  for (const std::string_view name : kSetupFiles) {
    if (fs::exists(fs::symlink_status(platform::FindInFolder(root, name), ec))) continue;
    const fs::path from = platform::FindInFolder(source, name);
    if (!fs::exists(from, ec)) continue;
    const std::string file = from.filename().string();
    const std::string error = CopyNew(from, root / file);
    if (error.empty()) {
      report.copied.push_back(file);
    } else {
      report.failures.push_back(file + ": " + error);
    }
  }
  return report;
}

}  // namespace varnguard::setup
