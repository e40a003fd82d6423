// The tool's message box (Qt, offscreen) and when one is shown at all.
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "iiscmd/messages.h"
#include "platform/code_page.h"

namespace varnguard::iiscmd {
namespace {

// Sets or (with nullptr) unsets a variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before the change, so the destructor can restore it, or remove the
  // variable if it was unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // name_ keeps the caller's pointer, so the name must outlive the object; string literals here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MessageBoxTest, ABoxIsShownOnlyWhereSomeoneCanSeeIt) {
  // The table fixes DisplayAvailable's verdicts. A nonempty DISPLAY or WAYLAND_DISPLAY counts, and
  // so does a platform such as xcb or vnc with options. offscreen overrides DISPLAY, and Minimal
  // and an empty DISPLAY do not count.
  const struct {
    const char* display;
    const char* wayland;
    const char* platform;
    bool available;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},     {":0", nullptr, nullptr, true},
      {"", nullptr, nullptr, false},          {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, "xcb", true},        {nullptr, nullptr, "vnc:size=800x600", true},
      {nullptr, nullptr, "offscreen", false}, {":0", nullptr, "offscreen", false},
      {nullptr, nullptr, "Minimal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-") +
                 " " + (c.platform ? c.platform : "-"));
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    EXPECT_EQ(DisplayAvailable(), c.available);
  }
}

TEST(MessageBoxTest, TheBoxIsACriticalOneWithOneOkButtonAndTheToolsCaption) {
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "message_box_test";
  char* argv[] = {name, nullptr};
  // QApplication keeps references to argc and argv, so both must outlive it.
  QApplication application(argc, argv);

  // The message text is converted from its code page to UTF-8 before it is shown and compared.
  const std::string text = platform::AnsiToUtf8(MessageText(Message::kCommand));
  struct Seen {
    bool found = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    int button_count = 0;
    QString caption;
    QString text;
  } seen;
  // Looks at the box once it is up, then presses OK as a user would.
  std::function<void()> inspect = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, inspect);
      return;
    }
    seen = {true,
            box->icon(),
            box->standardButtons(),
            static_cast<int>(box->buttons().size()),
            box->windowTitle(),
            box->text()};
    box->button(QMessageBox::Ok)->click();
  };
  // The check is queued before the blocking call, so it first runs inside the box's event loop.
  QTimer::singleShot(0, inspect);
  ShowMessageBox(kCaption, text);

  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(seen.button_count, 1);
  EXPECT_EQ(seen.caption, QString("vgdIIsCmd"));
  EXPECT_EQ(seen.text.toStdString(), text);
  // The expected phrase must appear in the shown text, which shows that the command message's own
  // wording reached the box intact.
  EXPECT_NE(seen.text.indexOf(QString::fromUtf8("命令错误")), -1);
}

}  // namespace
}  // namespace varnguard::iiscmd
