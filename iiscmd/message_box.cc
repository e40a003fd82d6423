// Showing the tool's messages: a Qt box, or standard error.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "common/ascii.h"
#include "iiscmd/messages.h"
#include "platform/code_page.h"
#include "platform/console_text.h"

namespace varnguard::iiscmd {
namespace {

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The box in a process of its own: Qt ends a program whose display cannot
// be opened, and that must not end the tool.  True when the box was shown
// and closed.
bool ShowInChild(std::string_view text) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // a display that fails is no crash to keep
    int argc = 1;
    char name[] = "vgdIIsCmd";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    ShowMessageBox(kCaption, text);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool DisplayAvailable() {
  if (Set("QT_QPA_PLATFORM")) {
    const std::string platform = AsciiLower(std::getenv("QT_QPA_PLATFORM"));
    return platform.rfind("offscreen", 0) != 0 && platform.rfind("minimal", 0) != 0;
  }
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void ShowMessageBox(std::string_view caption, std::string_view text) {
  QMessageBox box(QMessageBox::Critical, FromUtf8(caption), FromUtf8(text), QMessageBox::Ok);
  box.exec();
}

void ShowMessage(std::string_view text, std::string_view gbk) {
  if (DisplayAvailable() && ShowInChild(text)) return;
  const std::string console = gbk.empty() ? platform::Utf8ToAnsi(text) : std::string(gbk);
  platform::PrintConsoleLine(console, STDERR_FILENO);
}

}  // namespace varnguard::iiscmd
