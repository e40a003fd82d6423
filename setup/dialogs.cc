/*
 * Turns a Box into a Qt message box and turns the pressed button back into an Answer.
 * MakeMessageBox builds the box, and QtDialogs runs it modally over its parent. Outside code
 * reaches QtDialogs only through NewQtDialogs.
 */
#include "setup/dialogs.h"

#include <QMessageBox>
#include <QString>

#include "setup/setup_texts.h"

namespace varnguard::setup {
namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// kOk leaves the switch and is mapped after it, so every path returns a button.
QMessageBox::StandardButton ToButton(Answer answer) {
  switch (answer) {
    case Answer::kYes: return QMessageBox::Yes;
    case Answer::kNo: return QMessageBox::No;
    case Answer::kOk: break;
  }
  return QMessageBox::Ok;
}

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}
  Answer Show(const Box& box) override {
    const auto message_box = MakeMessageBox(box, parent_);
    // Any other result, a close without pressing a button among them, becomes kNo, as
    // Dialogs::Show promises.
    switch (message_box->exec()) {
      case QMessageBox::Yes: return Answer::kYes;
      case QMessageBox::Ok: return Answer::kOk;
      default: return Answer::kNo;
    }
  }

 private:
  QWidget* parent_;
};

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const Box& box, QWidget* parent) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  if (box.icon == Icon::kCritical) icon = QMessageBox::Critical;
  if (box.icon == Icon::kQuestion) icon = QMessageBox::Question;
  const QMessageBox::StandardButtons buttons =
      box.buttons == Buttons::kYesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
  // The texts break lines with CR LF, as the boxes always did; Qt shows
  // a lone line feed as the line break.
  QString text = FromUtf8(box.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  auto message_box =
      std::make_unique<QMessageBox>(icon, FromUtf8(texts::kAppTitle), text, buttons, parent);
  message_box->setDefaultButton(ToButton(box.default_button));
  // An empty details string adds no "Show Details" button at all.
  if (!box.details.empty()) message_box->setDetailedText(FromUtf8(box.details));
  return message_box;
}

std::unique_ptr<Dialogs> NewQtDialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace varnguard::setup
