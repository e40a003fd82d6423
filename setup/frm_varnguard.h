// frmVarnguard: the setup window.
//
// Every control sits where the window always had it (the places of the old
// form in twips, divided by 15: pixels at 96 dots per inch), with its
// caption and font.  The actions reach the system only through the parts
// handed in: the version query, the process launcher and the message boxes,
// so tests drive the window with fakes and read what it would have done.
// Single-threaded: everything runs on the thread of the Qt event loop.
#ifndef VARNGUARD_SETUP_FRM_VARNGUARD_H_
#define VARNGUARD_SETUP_FRM_VARNGUARD_H_

#include <QLabel>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "setup/dialogs.h"
#include "setup/process_launcher.h"
#include "setup/win_ver.h"

namespace varnguard::setup {

struct WindowParts {
  VersionQuery* version_query = nullptr;  // required
  ProcessLauncher* launcher = nullptr;    // required
  Dialogs* dialogs = nullptr;             // null: Qt boxes over the window
  std::filesystem::path program_folder;   // where the install copies from
  std::filesystem::path root;             // the install root
};

// The window's inner size, in pixels.
inline constexpr int kWindowWidth = 8970 / 15;
inline constexpr int kWindowHeight = 7530 / 15;

// Sizes `label` to its text; where the text is wider than `max_width`
// pixels, its font is made smaller, half a point at a time (down to 6
// points), until it fits.  The home-page address stands before the
// home-page button, and a long vendor address must not run under it.
void FitLabelWidth(QLabel& label, int max_width);

class FrmVarnguard final : public QWidget {
 public:
  explicit FrmVarnguard(const WindowParts& parts, QWidget* parent = nullptr);
  ~FrmVarnguard() override;

  // What the window does when it loads: chkWin, then the box of a code
  // other than 2003 and 2008.  The window stays usable in every case.
  void Load();
  int WinVer() const { return win_ver_; }

  // The buttons' actions.
  void Install();   // cmdSetup
  void Add();       // cmdAdd
  void Delete();    // cmdDelete
  void ResetIis();  // cmdResetIIS, cmdResetIIS2
  void HomePage();  // cmdHomepage, lblHomePage

 private:
  // Starts `command`; a start that fails and an end with an exit code other
  // than 0 are shown in a box naming `name`.
  void Launch(const Command& command, const std::string& name);
  void StartScript(const char* name);
  void ShowFailure(const std::string& text, const std::string& details = {});

  WindowParts parts_;
  std::unique_ptr<Dialogs> own_dialogs_;
  int win_ver_ = 1;
};

}  // namespace varnguard::setup

#endif  // VARNGUARD_SETUP_FRM_VARNGUARD_H_
