// The registration tool's messages, and where they are shown.
//
// A message is an error box (critical icon, one OK button) captioned
// "vgdIIsCmd" when a display is available; otherwise its text goes to
// standard error, converted for the terminal.
#ifndef VARNGUARD_IISCMD_MESSAGES_H_
#define VARNGUARD_IISCMD_MESSAGES_H_

#include <string>
#include <string_view>

namespace varnguard::iiscmd {

inline constexpr std::string_view kCaption = "vgdIIsCmd";

// The system's messages, numbered as they always were.
enum class Message {
  kFolderRight = 1,      // setting the folder right failed
  kFilter = 2,           // installing the filter failed
  kRestrictionList = 3,  // allowing the extension library failed
  kScriptMap = 4,        // the wildcard script map failed
  kCommand = 5,          // wrong command, with the vendor's web address
};

// The text of `message` in GBK bytes; lines end with "\n".
std::string MessageText(Message message);

// Whether a box can be shown: DISPLAY or WAYLAND_DISPLAY is set, or
// QT_QPA_PLATFORM names a platform that shows windows (the "offscreen" and
// "minimal" platforms show nothing, so a box there would wait for an OK that
// nobody can give).
bool DisplayAvailable();

// Shows a critical box with one OK button and waits until it is closed.
// Needs a QApplication; `text` is UTF-8.
void ShowMessageBox(std::string_view caption, std::string_view text);

// Shows `text` (UTF-8) as the tool shows its messages: a box in a child
// process when DisplayAvailable() (so a display that turns out unusable
// cannot take the tool down; the text then goes to standard error), else on
// standard error.  `gbk` is the same text in GBK for the console, or empty
// to convert `text`.
void ShowMessage(std::string_view text, std::string_view gbk = {});

}  // namespace varnguard::iiscmd

#endif  // VARNGUARD_IISCMD_MESSAGES_H_
