// The package's files and the install's copy step.
#ifndef VARNGUARD_SETUP_SETUP_FILES_H_
#define VARNGUARD_SETUP_SETUP_FILES_H_

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::setup {

// `arrSetupFile`: the names the install copies, in order.
std::span<const std::string_view> SetupFiles();

struct InstallReport {
  std::vector<std::string> copied;    // names copied, as spelt in the source folder
  std::vector<std::string> failures;  // "name: reason", for folders and copies that failed
};

// Creates `root` and `root`/log when missing, then copies each name of
// SetupFiles() that `root` does not hold (names compared without regard to
// ASCII case) from `source`.  A name missing from `source` is skipped.  An
// existing file is never replaced: a copy is written under a temporary name
// and linked into place only when the name is still free, so a reader never
// sees half a file.  Every failure is reported and the next name is tried.
InstallReport InstallPackage(const std::filesystem::path& source,
                             const std::filesystem::path& root);

}  // namespace varnguard::setup

#endif  // VARNGUARD_SETUP_SETUP_FILES_H_
