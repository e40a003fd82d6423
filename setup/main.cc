// VarnguardSetup: the setup window.
//
//   VarnguardSetup [--help]
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/install_root.h"
#include "platform/metabase.h"
#include "setup/frm_varnguard.h"
#include "setup/process_launcher.h"
#include "setup/win_ver.h"

namespace {

constexpr char kUsage[] = R"(Usage: VarnguardSetup [--help]

Opens the setup window.  Its install button creates the install root and its
log folder, copies each package file the root lacks from the folder this
program lives in (never replacing a file), and starts the add script of the
install root.  The other buttons start the add and delete scripts, restart
the web server ("vgdhost reset") and open the vendor's web site.

Environment:
  VARNGUARD_HOME     the install root (default /opt/varnguard)
  VGDHOST_METABASE   vgdhost's configuration (default /etc/vgdhost/MetaBase.xml);
                     when it is missing the window says the system is not
                     supported and starts no script
)";

}  // namespace

int main(int argc, char** argv) {
  // --help is checked before QApplication exists, so the usage prints even where no display is
  // available.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QApplication application(argc, argv);
  // QApplication strips the arguments it handles itself, so anything left is unknown; the loop
  // exits on the first one.
  for (int i = 1; i < argc; ++i) {
    std::fprintf(stderr, "VarnguardSetup: unknown argument \"%s\"\n\n%s", argv[i], kUsage);
    return 2;
  }
  using namespace varnguard;
  const auto query = setup::NewServerVersionQuery(platform::DefaultMetabasePath());
  const auto launcher = setup::NewPosixProcessLauncher();
  setup::WindowParts parts;
  parts.version_query = query.get();
  parts.launcher = launcher.get();
  parts.program_folder = QCoreApplication::applicationDirPath().toStdString();
  // lexically_normal leaves a trailing separator as an empty file name: "/opt/varnguard/" becomes
  // "/opt/varnguard" below.
  parts.root = std::filesystem::absolute(platform::InstallRoot()).lexically_normal();
  if (parts.root.has_parent_path() && parts.root.filename().empty()) {
    parts.root = parts.root.parent_path();  // no trailing '/'
  }
  // Declared after query and launcher, the window is destroyed before them, so its pointers stay
  // valid for its whole life.
  setup::FrmVarnguard window(parts);
  window.Load();
  window.show();
  return application.exec();
}
