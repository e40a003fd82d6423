// The window's message boxes: what a box says and offers, and who answers.
// Tests answer through a Dialogs of their own and read what was asked.
#ifndef VARNGUARD_SETUP_DIALOGS_H_
#define VARNGUARD_SETUP_DIALOGS_H_

#include <memory>
#include <string>

class QMessageBox;
class QWidget;

namespace varnguard::setup {

enum class Icon { kNone, kCritical, kQuestion };
enum class Buttons { kOk, kYesNo };
enum class Answer { kOk, kYes, kNo };

struct Box {
  std::string text;  // UTF-8
  Buttons buttons = Buttons::kOk;
  Icon icon = Icon::kNone;
  Answer default_button = Answer::kOk;
  std::string details;  // extra text behind a "Show Details" button; empty for none
  bool operator==(const Box&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows `box` and waits for the answer (kNo when the box is closed
  // without one).
  virtual Answer Show(const Box& box) = 0;
};

// `box` as a Qt box titled with the application's title.
std::unique_ptr<QMessageBox> MakeMessageBox(const Box& box, QWidget* parent);

// Modal Qt boxes over `parent`.
std::unique_ptr<Dialogs> NewQtDialogs(QWidget* parent);

}  // namespace varnguard::setup

#endif  // VARNGUARD_SETUP_DIALOGS_H_
