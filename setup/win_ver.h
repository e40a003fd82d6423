// Which kind of web server the wizard installs into: the window's version
// code `WinVer`, worked out once by chkWin when the window loads.
//
// The codes are the ones the wizard has always used (2003, 2008, 2002, 2000
// and 1 for anything else); they come from version information that a
// VersionQuery supplies.  On Linux the real query looks for vgdhost's
// configuration: a metabase file counts as the server of code 2003, no
// metabase as an unknown system (code 1).
#ifndef VARNGUARD_SETUP_WIN_VER_H_
#define VARNGUARD_SETUP_WIN_VER_H_

#include <filesystem>
#include <memory>

namespace varnguard::setup {

inline constexpr int kPlatformNt = 2;

// The fields of the system's version record that decide the code.
struct VersionInfo {
  int platform_id = 0;
  int major = 0;
  int minor = 0;
};

class VersionQuery {
 public:
  virtual ~VersionQuery() = default;
  virtual VersionInfo Query() = 0;
};

// The code for `info`: 2003 (NT 5.2), 2008 (NT 6.0), 2002 (NT 5.1), 2000
// (NT 5.0), otherwise 1.
int WinVerFor(const VersionInfo& info);

// Asks `query` and returns the code.
int chkWin(VersionQuery& query);

// The real query: NT 5.2 when `metabase` is a file, otherwise platform 0.
std::unique_ptr<VersionQuery> NewServerVersionQuery(std::filesystem::path metabase);

}  // namespace varnguard::setup

#endif  // VARNGUARD_SETUP_WIN_VER_H_
