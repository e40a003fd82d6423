// The setup window, offscreen: its controls, the boxes it shows and the
// commands it would start, with the version query set to each code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "common/build_config.h"
#include "setup/frm_varnguard.h"
#include "setup/setup_texts.h"
#include "tests/setup/setup_fakes.h"
#include "tests/support/temp_dir.h"

namespace varnguard::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Converts Qt text to UTF-8, the form the texts:: constants are compared in.
std::string Text(const QString& text) { return text.toStdString(); }

// The question Box the window is expected to pass to Dialogs. The default button differs by
// question: Yes for install and reset, No for add and delete, as the cases below use.
Box Question(std::string_view text, Answer default_button) {
  return {std::string(text), Buttons::kYesNo, Icon::kQuestion, default_button, {}};
}
// Error box: Ok only, critical icon. Plain below is the same box with no icon.
Box Critical(std::string_view text) {
  return {std::string(text), Buttons::kOk, Icon::kCritical, Answer::kOk, {}};
}
Box Plain(std::string_view text) {
  return {std::string(text), Buttons::kOk, Icon::kNone, Answer::kOk, {}};
}

// Fixture for the offscreen window: a recording launcher and answering dialogs, shared by every
// window the test makes.
class SetupWindowTest : public ::testing::Test {
 protected:
  // A window whose version query answers `code`; its install copies from a
  // small package folder into root() (not there yet).
  std::unique_ptr<FrmVarnguard> Window(int code) {
    // Each call makes a new query answering `code` and rewrites the four package files. Writing
    // the same files again leaves the package unchanged between calls.
    query_ = std::make_unique<FakeVersionQuery>(VersionOf(code));
    // The package holds only these four files, so an install copies them and skips the other
    // listed names.
    WriteFile(dir_ / "package" / "Varnguard.ini", "[varnguard]\n");
    WriteFile(dir_ / "package" / "keysql.txt", "*union*select*\n");
    WriteFile(dir_ / "package" / "addIsapi_IIS_6.0.sh", "#!/bin/sh\n");
    WriteFile(dir_ / "package" / "addIsapi_IIS_7.0.sh", "#!/bin/sh\n");
    WindowParts parts;
    parts.version_query = query_.get();
    parts.launcher = &launcher_;
    parts.dialogs = &dialogs_;
    parts.program_folder = dir_ / "package";
    parts.root = root();
    auto window = std::make_unique<FrmVarnguard>(parts);
    // Load runs the version check, so any box it shows is already in dialogs_ before a test clears
    // the list.
    window->Load();
    return window;
  }
  fs::path root() const { return dir_ / "root"; }
  template <typename T>
  static T* Find(QWidget& window, const char* name) {
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  static void Click(QWidget& window, const char* name) {
    if (auto* button = Find<QPushButton>(window, name)) button->click();
  }
  // The command the window should start for a script: its path inside root(), no arguments, root()
  // as working folder and VARNGUARD_HOME set to root().
  Command Script(const std::string& name) const {
    return {(root() / name).string(), {}, root(), {{"VARNGUARD_HOME", root().string()}}};
  }

  TempDir dir_;
  std::unique_ptr<FakeVersionQuery> query_;
  FakeLauncher launcher_;
  FakeDialogs dialogs_;
};

TEST_F(SetupWindowTest, EveryControlSitsAtItsPlaceWithItsTextAndFont) {
  auto window = Window(2003);
  EXPECT_EQ(Text(window->windowTitle()), texts::kCaption);
  EXPECT_EQ(window->size(), QSize(598, 502));
  // Equal minimum and maximum sizes keep the user from resizing the window.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window->windowIcon().isNull());

  // Label8 shows the vendor account address between a fixed head and tail.
  const std::string label8 = std::string(texts::kLabel8Head) +
                             std::string(build::kVendorAccountAddress) +
                             std::string(texts::kLabel8Tail);
  // Places in twips / 15; labels (no size given) size themselves to their text.
  const struct {
    const char* name;
    std::string text;
    int x, y, width, height;
    double points;  // labels only
  } controls[] = {
      {"Label1", std::string(texts::kLabel1), 112, 16, 0, 0, 18},
      {"Label2", std::string(texts::kLabel2), 72, 72, 0, 0, 10.5},
      {"cmdSetup", "在线安装", 72, 104, 161, 33, 0},
      {"Label5", "→", 272, 96, 0, 0, 42},
      {"cmdResetIIS", "重启 IIS", 368, 104, 161, 33, 0},
      {"Label3", std::string(texts::kLabel3), 72, 176, 0, 0, 10.5},
      {"Label8", label8, 80, 208, 0, 0, 12},
      {"Label4", std::string(texts::kLabel4), 56, 272, 0, 0, 10.5},
      {"cmdAdd", "安装 - 安装防火墙软件到IIS里", 56, 312, 209, 33, 0},
      {"Label6", std::string(texts::kLabel6), 288, 320, 0, 0, 10.5},
      {"cmdDelete", "删除 - 从IIS里删除防火墙软件", 56, 352, 209, 33, 0},
      {"Label7", std::string(texts::kLabel7), 288, 360, 0, 0, 10.5},
      {"cmdResetIIS2", "重启 IIS", 56, 392, 209, 33, 0},
      {"lblHomePage", std::string(build::kVendorWebAddress), 72, 456, 0, 0, 0},
      {"cmdHomepage", "官方网站", 272, 456, 97, 33, 0},
      {"cmdExit", "关 闭", 432, 456, 97, 33, 0},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    QWidget* widget = Find<QWidget>(*window, c.name);
    // A missing control has already failed inside Find.
    if (widget == nullptr) continue;
    EXPECT_EQ(widget->pos(), QPoint(c.x, c.y));
    // Each control must lie wholly inside the window.
    EXPECT_LE(widget->geometry().right(), window->width());
    EXPECT_LE(widget->geometry().bottom(), window->height());
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_EQ(Text(button->text()), c.text);
      EXPECT_EQ(button->size(), QSize(c.width, c.height));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(Text(label->text()), c.text);
      // Labels get no fixed size, so a size equal to the size hint means they were sized to their
      // text.
      EXPECT_EQ(label->size(), label->sizeHint());
      EXPECT_EQ(label->font().families().value(0), QStringLiteral("宋体"));
      // points 0 skips the size check. Buttons and the address label use 0; the address label may
      // shrink and is checked below.
      if (c.points > 0) {
        EXPECT_DOUBLE_EQ(label->font().pointSizeF(), c.points);
      }
    } else {
      ADD_FAILURE() << "neither button nor label";
    }
  }
  // The address at 18 points where it fits, and never under the button.
  const QLabel* address = Find<QLabel>(*window, "lblHomePage");
  const QWidget* button = Find<QWidget>(*window, "cmdHomepage");
  ASSERT_TRUE(address && button);
  EXPECT_LE(address->font().pointSizeF(), 18);
  EXPECT_LT(address->geometry().right(), button->geometry().left());
  // Three horizontal 1-pixel separators, each 560 wide at x 16.
  for (const auto& [name, y] : {std::pair{"Line1", 152}, {"Line2", 248}, {"Line5", 440}}) {
    SCOPED_TRACE(name);
    if (auto* line = Find<QFrame>(*window, name)) {
      EXPECT_EQ(line->frameShape(), QFrame::HLine);
      EXPECT_EQ(line->geometry(), QRect(16, y, 560, 1));
    }
  }
}

TEST(MessageBoxTest, EachBoxBecomesAQtBoxWithItsButtonsIconAndDefault) {
  const struct {
    Box box;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
  } cases[] = {
      {Question(texts::kAskInstall, Answer::kYes), QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
      {Question(texts::kAskAdd6, Answer::kNo), QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No, QMessageBox::No},
      {Critical(texts::kOnly2003For2000), QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok},
      {Plain(texts::kServer2003Or2008Only), QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box.text);
    const auto box = MakeMessageBox(c.box, nullptr);
    EXPECT_EQ(Text(box->windowTitle()), texts::kAppTitle);
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->standardButtons(), c.buttons);
    // Each box must have a default button, or the comparison below would have nothing to read.
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->standardButton(box->defaultButton()), c.default_button);
    // Shown with plain line feeds; no stray carriage return.
    EXPECT_EQ(box->text().indexOf(QChar(u'\r')), -1);
    EXPECT_EQ(box->detailedText(), QString());
  }
  // The raw \r\n\r\n between the two sentences appears as \n\n.
  EXPECT_EQ(Text(MakeMessageBox(Critical(texts::kOnly2003For2000), nullptr)->text()),
            "当前版本只能运行在 Windows 2003 系统\n\n如果希望运行在 Windows "
            "2000，需要手动安装ISAPI过滤器，请联系我司客服人员");
  // A failure's details become the box's detailed text unchanged.
  Box failed = Critical("addIsapi_IIS_6.0.sh ended with exit code 1.");
  failed.details = "step failed\n";
  EXPECT_EQ(MakeMessageBox(failed, nullptr)->detailedText(), QStringLiteral("step failed\n"));
}

// The real boxes, answered as a user would: the button pressed is the
// answer, and Escape on a question is No.
TEST(MessageBoxTest, AQtBoxReturnsTheButtonPressed) {
  const struct {
    Box box;
    std::optional<QMessageBox::StandardButton> press;  // none: Escape
    Answer answer;
  } cases[] = {
      {Question(texts::kAskReset, Answer::kYes), QMessageBox::Yes, Answer::kYes},
      {Question(texts::kAskReset, Answer::kYes), QMessageBox::No, Answer::kNo},
      {Question(texts::kAskAdd6, Answer::kNo), std::nullopt, Answer::kNo},
      {Critical(texts::kNoXp), QMessageBox::Ok, Answer::kOk},
  };
  const auto dialogs = NewQtDialogs(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box.text);
    bool seen = false;
    // Show runs the box modally and blocks, so the answer comes from a timer. If no modal box is
    // up yet, the lambda reschedules itself every 10 ms.
    std::function<void()> answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        // The std::function is captured by reference, which lets the lambda schedule itself again.
        QTimer::singleShot(10, answer);
        return;
      }
      seen = true;
      if (c.press) {
        box->button(*c.press)->click();
      } else {
        QTest::keyClick(box, Qt::Key_Escape);
      }
    };
    QTimer::singleShot(0, answer);
    // Show returns once the click or Escape ends the modal box.
    EXPECT_EQ(dialogs->Show(c.box), c.answer);
    // seen shows the answer came from a button or key on the box itself.
    EXPECT_TRUE(seen);
  }
}

// Short text at 18 points fits 200 pixels and keeps its font. The long text must shrink to fit 200
// but keeps 18 points within 2000.
TEST(FitLabelWidthTest, ALabelKeepsItsFontWhereItFitsAndShrinksWhereItWouldNot) {
  const struct {
    const char* text;
    int max_width;
    bool shrunk;
  } cases[] = {
      {"vg.example", 200, false},
      {"www.a-much-longer-vendor-address.example", 200, true},
      {"www.a-much-longer-vendor-address.example", 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QWidget window;
    QLabel label(QString::fromLatin1(c.text), &window);
    QFont font = label.font();
    font.setPointSizeF(18);
    label.setFont(font);
    FitLabelWidth(label, c.max_width);
    EXPECT_LE(label.width(), c.max_width);
    EXPECT_EQ(label.size(), label.sizeHint());
    // shrunk holds exactly when the point size ended below 18.
    EXPECT_EQ(label.font().pointSizeF() < 18, c.shrunk);
  }
}

TEST_F(SetupWindowTest, LoadingShowsTheBoxOfACodeOtherThan2003And2008AndStaysUsable) {
  const struct {
    VersionInfo info;
    int code;
    std::vector<Box> boxes;
  } cases[] = {
      {{kPlatformNt, 5, 2}, 2003, {}},
      {{kPlatformNt, 6, 0}, 2008, {}},
      {{kPlatformNt, 5, 0}, 2000, {Critical(texts::kOnly2003For2000)}},
      {{kPlatformNt, 5, 1}, 2002, {Critical(texts::kNoXp)}},
      {{kPlatformNt, 6, 1}, 1, {Critical(texts::kOtherSystem)}},
      {{kPlatformNt, 10, 0}, 1, {Critical(texts::kOtherSystem)}},
      {{1, 5, 2}, 1, {Critical(texts::kOtherSystem)}},
      {{0, 0, 0}, 1, {Critical(texts::kOtherSystem)}},
  };
  // Only NT records 5.2, 6.0, 5.0 and 5.1 give named codes. Platform 1 with 5.2, the all-zero
  // record, 6.1 and 10.0 all give code 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    dialogs_.shown.clear();
    FakeVersionQuery query(c.info);
    WindowParts parts{&query, &launcher_, &dialogs_, dir_ / "package", root()};
    FrmVarnguard window(parts);
    window.Load();
    EXPECT_EQ(window.WinVer(), c.code);
    EXPECT_EQ(dialogs_.shown, c.boxes);
    // After any error box, install remains enabled.
    EXPECT_TRUE(Find<QPushButton>(window, "cmdSetup")->isEnabled());
  }
  // The stored text keeps \r\n, which the box must turn into \n.
  EXPECT_THAT(texts::kOnly2003For2000, HasSubstr("系统\r\n\r\n如果"));
}

TEST_F(SetupWindowTest, InstallCopiesThePackageAndStartsTheAddScriptOfTheCode) {
  const struct {
    int code;
    std::vector<std::string> scripts;
  } cases[] = {
      {2003, {"addIsapi_IIS_6.0.sh"}},
      {2008, {"addIsapi_IIS_7.0.sh"}},
      {2000, {}},
      {2002, {}},
      {1, {}},
  };
  // root() is removed first, so each case installs into a missing folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove_all(root());
    auto window = Window(c.code);
    dialogs_.shown.clear();
    launcher_.started.clear();
    Click(*window, "cmdSetup");
    EXPECT_THAT(dialogs_.shown, ElementsAre(Question(texts::kAskInstall, Answer::kYes)));
    EXPECT_TRUE(fs::is_directory(root() / "log"));
    EXPECT_EQ(ReadFile(root() / "keysql.txt"), "*union*select*\n");
    // The 6.0 add script is copied for every code because the package holds it.
    EXPECT_TRUE(fs::exists(root() / "addIsapi_IIS_6.0.sh"));
    std::vector<Command> expected;
    for (const auto& script : c.scripts) expected.push_back(Script(script));
    // Codes 2000, 2002 and 1 still copy the package but start no script.
    EXPECT_EQ(launcher_.started, expected);
  }
}

TEST_F(SetupWindowTest, InstallKeepsFilesThatAreThereAndAnsweredNoDoesNothing) {
  auto window = Window(2003);
  // Answering No must leave the install root uncreated and start nothing.
  dialogs_.answer = Answer::kNo;
  Click(*window, "cmdSetup");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(launcher_.started.empty());

  WriteFile(root() / "Varnguard.ini", "[varnguard]\nblocksql=0\n");
  dialogs_.answer = Answer::kYes;
  Click(*window, "cmdSetup");
  // A second install with Yes keeps the existing Varnguard.ini and adds only what the root lacks.
  EXPECT_EQ(ReadFile(root() / "Varnguard.ini"), "[varnguard]\nblocksql=0\n");
  EXPECT_TRUE(fs::exists(root() / "keysql.txt"));
  EXPECT_TRUE(fs::is_directory(root() / "log"));
  // Exactly one command, the 6.0 add script.
  EXPECT_EQ(launcher_.started.size(), 1u);
}

TEST_F(SetupWindowTest, AddAndDeleteAskThenStartTheirScript) {
  const struct {
    const char* button;
    int code;
    Answer answer;
    Box box;
    std::vector<std::string> scripts;
  } cases[] = {
      {"cmdAdd",
       2003,
       Answer::kYes,
       Question(texts::kAskAdd6, Answer::kNo),
       {"addIsapi_IIS_6.0.sh"}},
      {"cmdAdd",
       2008,
       Answer::kYes,
       Question(texts::kAskAdd7, Answer::kNo),
       {"addIsapi_IIS_7.0.sh"}},
      {"cmdAdd", 2003, Answer::kNo, Question(texts::kAskAdd6, Answer::kNo), {}},
      {"cmdAdd", 2008, Answer::kNo, Question(texts::kAskAdd7, Answer::kNo), {}},
      {"cmdDelete",
       2003,
       Answer::kYes,
       Question(texts::kAskDelete6, Answer::kNo),
       {"delIsapi_IIS_6.0.sh"}},
      {"cmdDelete",
       2008,
       Answer::kYes,
       Question(texts::kAskDelete7, Answer::kNo),
       {"delIsapi_IIS_7.0.sh"}},
      {"cmdDelete", 2003, Answer::kNo, Question(texts::kAskDelete6, Answer::kNo), {}},
      {"cmdDelete", 2008, Answer::kNo, Question(texts::kAskDelete7, Answer::kNo), {}},
      {"cmdAdd", 2000, Answer::kYes, Plain(texts::kServer2003Or2008Only), {}},
      {"cmdAdd", 2002, Answer::kYes, Plain(texts::kServer2003Or2008Only), {}},
      {"cmdAdd", 1, Answer::kYes, Plain(texts::kServer2003Or2008Only), {}},
      {"cmdDelete", 2000, Answer::kYes, Plain(texts::kServer2003Or2008Only), {}},
      {"cmdDelete", 1, Answer::kYes, Plain(texts::kServer2003Or2008Only), {}},
  };
  // Add and Delete ask before starting their script and copy nothing. Codes other than 2003 and
  // 2008 get only the plain box and no script, even when the answer is Yes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " " + std::to_string(c.code));
    auto window = Window(c.code);
    dialogs_.shown.clear();
    launcher_.started.clear();
    dialogs_.answer = c.answer;
    Click(*window, c.button);
    EXPECT_THAT(dialogs_.shown, ElementsAre(c.box));
    std::vector<Command> expected;
    for (const auto& script : c.scripts) expected.push_back(Script(script));
    EXPECT_EQ(launcher_.started, expected);
    // Without a copy step, root() is never created.
    EXPECT_FALSE(fs::exists(root()));  // nothing is copied
  }
}

TEST_F(SetupWindowTest, BothRestartButtonsAskThenResetVgdhost) {
  for (const char* button : {"cmdResetIIS", "cmdResetIIS2"}) {
    for (const Answer answer : {Answer::kYes, Answer::kNo}) {
      SCOPED_TRACE(std::string(button) + (answer == Answer::kYes ? " yes" : " no"));
      auto window = Window(1);  // the code does not matter
      dialogs_.shown.clear();
      launcher_.started.clear();
      dialogs_.answer = answer;
      Click(*window, button);
      EXPECT_THAT(dialogs_.shown, ElementsAre(Question(texts::kAskReset, Answer::kYes)));
      std::vector<Command> expected;
      // A reset starts "vgdhost reset" with no folder and no environment, whatever the code.
      if (answer == Answer::kYes) expected.push_back({"vgdhost", {"reset"}, {}, {}});
      EXPECT_EQ(launcher_.started, expected);
    }
  }
}

TEST_F(SetupWindowTest, TheHomePageButtonAndAddressOpenTheVendorSiteOncePerClick) {
  auto window = Window(2003);
  window->show();
  const Command open = {"xdg-open", {"http://" + std::string(build::kVendorWebAddress)}, {}, {}};
  Click(*window, "cmdHomepage");
  EXPECT_THAT(launcher_.started, ElementsAre(open));

  QLabel* address = Find<QLabel>(*window, "lblHomePage");
  ASSERT_NE(address, nullptr);
  // A single left click on the address opens the page once more.
  QTest::mouseClick(address, Qt::LeftButton);
  EXPECT_EQ(launcher_.started.size(), 2u);
  // A double click as the system delivers it: the first click opens the
  // page, the double click that follows adds nothing.
  QTest::mouseClick(address, Qt::LeftButton);
  QTest::mouseDClick(address, Qt::LeftButton);
  QTest::mouseRelease(address, Qt::LeftButton);
  EXPECT_EQ(launcher_.started.size(), 3u);
  // A right click opens nothing.
  QTest::mouseClick(address, Qt::RightButton);
  EXPECT_EQ(launcher_.started.size(), 3u);
  for (const auto& command : launcher_.started) EXPECT_EQ(command, open);
  // Opening the page shows no box.
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(SetupWindowTest, CloseEndsTheWindow) {
  auto window = Window(2003);
  window->show();
  ASSERT_TRUE(window->isVisible());
  Click(*window, "cmdExit");
  EXPECT_FALSE(window->isVisible());
}

// What the old window passed over in silence: a command that cannot be
// started or that ends with an error is reported, naming it.
TEST_F(SetupWindowTest, ACommandThatFailsIsReportedInABox) {
  const struct {
    const char* button;
    std::string name;
  } actions[] = {
      {"cmdSetup", "addIsapi_IIS_6.0.sh"},  {"cmdAdd", "addIsapi_IIS_6.0.sh"},
      {"cmdDelete", "delIsapi_IIS_6.0.sh"}, {"cmdResetIIS", "vgdhost reset"},
      {"cmdHomepage", "xdg-open"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.button);
    {
      auto window = Window(2003);
      // The window holds a pointer to launcher_, so assigning a new FakeLauncher there resets its
      // state for this window.
      launcher_ = FakeLauncher();
      // The box must name the command and the reason: the script's file name, "vgdhost reset" or
      // "xdg-open".
      launcher_.fail_with = "No such file or directory";
      dialogs_.shown.clear();
      Click(*window, a.button);
      ASSERT_FALSE(dialogs_.shown.empty());
      EXPECT_EQ(dialogs_.shown.back(),
                Critical(a.name + " could not be started: No such file or directory"));
    }
    {
      auto window = Window(2003);
      launcher_ = FakeLauncher();
      Click(*window, a.button);
      ASSERT_EQ(launcher_.started.size(), 1u);
      dialogs_.shown.clear();
      // Exit code 0 shows no box. Exit code 3 shows a critical box with the command's output as
      // details. Ending index 0 twice is allowed.
      launcher_.End(0, {0, "fine\n"});
      EXPECT_TRUE(dialogs_.shown.empty());
      launcher_.End(0, {3, "vgdIIsCmd addF failed\n"});
      Box expected = Critical(a.name + " ended with exit code 3.");
      expected.details = "vgdIIsCmd addF failed\n";
      EXPECT_THAT(dialogs_.shown, ElementsAre(expected));
    }
  }
}

TEST_F(SetupWindowTest, ACopyThatFailsIsNamedAndTheScriptStillRuns) {
  auto window = Window(2003);
  // A folder where a file is expected makes that one copy fail.
  fs::create_directories(dir_ / "package" / "keyfilepath.txt");  // not a file: cannot be copied
  Click(*window, "cmdSetup");
  // Two boxes: the install question, then one critical box naming the root and the failed file but
  // not the copied ones. The add script is still started.
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[1].icon, Icon::kCritical);
  EXPECT_THAT(dialogs_.shown[1].text, HasSubstr(root().string()));
  EXPECT_THAT(dialogs_.shown[1].text, HasSubstr("keyfilepath.txt: "));
  EXPECT_THAT(dialogs_.shown[1].text, ::testing::Not(HasSubstr("keysql.txt")));
  EXPECT_EQ(ReadFile(root() / "keysql.txt"), "*union*select*\n");
  EXPECT_EQ(launcher_.started.size(), 1u);
}

// The window as a picture, for the README: look at it after a change.
TEST_F(SetupWindowTest, Screenshot) {
  auto window = Window(2003);
  window->show();
  const QPixmap picture = window->grab();
  ASSERT_EQ(picture.size(), QSize(598, 502));
  // The picture is saved into the artifact folder.
  const fs::path file = fs::path(VARNGUARD_ARTIFACT_DIR) / "VarnguardSetup.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
  // Not blank: the labels' text is drawn.
  const QImage image = picture.toImage();
  const QRect label = Find<QLabel>(*window, "Label2")->geometry();
  // Counts the pixels inside Label2's box with gray below 100. More than 100 of them means the
  // label's text was drawn.
  int dark = 0;
  for (int y = label.top(); y <= label.bottom(); ++y) {
    for (int x = label.left(); x <= label.right(); ++x) dark += qGray(image.pixel(x, y)) < 100;
  }
  EXPECT_GT(dark, 100);
}

}  // namespace
}  // namespace varnguard::setup
