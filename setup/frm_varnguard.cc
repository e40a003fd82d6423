/*
 * Builds the setup window from fixed places given in twips and converted to pixels, and ties each
 * button to one action. The actions reach the system only through WindowParts. The version query
 * sets win_ver_ in Load, the dialogs ask and report, and the launcher starts scripts and commands.
 * Until Load runs, win_ver_ is 1, so Add and Delete only show the server-only notice and Install
 * starts no script. Failed starts and nonzero exit codes end in ShowFailure as critical boxes,
 * with the process output behind the details button.
 */
#include "setup/frm_varnguard.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <functional>
#include <string_view>
#include <utility>

#include "common/build_config.h"
#include "setup/setup_files.h"
#include "setup/setup_texts.h"

namespace varnguard::setup {
namespace {

// Integer division truncates: 1680 twips give 112 pixels, and 1455 give 97.
constexpr int Px(int twips) { return twips / 15; }

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "宋体" first; where it is missing, fonts that carry the same characters.
QFont SongTi(double points) {
  // The families are tried in order, so a system without the first font still gets one with the
  // same characters.
  QFont font;
  font.setFamilies(
      {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Zen Hei")});
  font.setPointSizeF(points);
  return font;
}

// A label that answers a click.  A double click opens nothing more: its
// first click already did.
class ClickLabel final : public QLabel {
 public:
  ClickLabel(QWidget* parent, std::function<void()> clicked)
      : QLabel(parent), clicked_(std::move(clicked)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Only a left press arms the click; a press of any other button disarms it.
    pressed_ = event->button() == Qt::LeftButton;
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A click needs an armed press and a left release inside the label, so dragging out before
    // releasing cancels it.
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click) clicked_();
  }
  // In a double click the second press arrives as this event, so clearing pressed_ makes the
  // release that follows fire nothing.
  void mouseDoubleClickEvent(QMouseEvent*) override { pressed_ = false; }

 private:
  std::function<void()> clicked_;
  bool pressed_ = false;
};

QLabel* AddLabel(QLabel* label, const char* name, const QString& text, int left, int top,
                 double points) {
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(SongTi(points));
  label->setText(text);
  label->move(Px(left), Px(top));
  // The size follows the text; the place comes only from move above.
  label->adjustSize();
  return label;
}

QPushButton* AddButton(QWidget* window, const char* name, std::string_view text, int left, int top,
                       int width, int height, std::function<void()> clicked) {
  auto* button = new QPushButton(FromUtf8(text), window);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(Px(left), Px(top), Px(width), Px(height));
  // With the window as context, the connection ends when the window is destroyed.
  QObject::connect(button, &QPushButton::clicked, window, std::move(clicked));
  return button;
}

// A line across the window at `y` twips, from `x1` to `x2`.
void AddLine(QWidget* window, const char* name, int x1, int x2, int y) {
  auto* line = new QFrame(window);
  line->setObjectName(QString::fromLatin1(name));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setLineWidth(1);
  line->setGeometry(Px(x1), Px(y), Px(x2) - Px(x1), 1);
}

// The window's own icon: a shield.
QIcon ShieldIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  shield.moveTo(16, 2);
  shield.lineTo(29, 7);
  shield.cubicTo(29, 19, 24, 26, 16, 30);
  shield.cubicTo(8, 26, 3, 19, 3, 7);
  shield.closeSubpath();
  painter.fillPath(shield, QColor(0x1f, 0x5f, 0xa8));
  painter.setPen(QPen(Qt::white, 3));
  painter.drawLine(10, 16, 15, 21);
  painter.drawLine(15, 21, 23, 11);
  return QIcon(pixmap);
}

Box Question(std::string_view text, Answer default_button) {
  return {std::string(text), Buttons::kYesNo, Icon::kQuestion, default_button, {}};
}

Box Notice(std::string_view text, Icon icon) {
  return {std::string(text), Buttons::kOk, icon, Answer::kOk, {}};
}

// Every line, the last included, ends in "\n"; an empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

void FitLabelWidth(QLabel& label, int max_width) {
  label.adjustSize();
  QFont font = label.font();
  // The loop also stops once the size reaches 6 points, so the label may still be wider than
  // max_width.
  while (label.width() > max_width && font.pointSizeF() > 6) {
    font.setPointSizeF(font.pointSizeF() - 0.5);
    label.setFont(font);
    label.adjustSize();
  }
}

FrmVarnguard::FrmVarnguard(const WindowParts& parts, QWidget* parent)
    : QWidget(parent), parts_(parts) {
  // Without injected dialogs the window owns Qt boxes parented on itself; own_dialogs_ keeps them
  // alive while parts_.dialogs points at them.
  if (parts_.dialogs == nullptr) {
    own_dialogs_ = NewQtDialogs(this);
    parts_.dialogs = own_dialogs_.get();
  }
  setObjectName(QStringLiteral("frmVarnguard"));
  setWindowTitle(FromUtf8(texts::kCaption));
  setWindowIcon(ShieldIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The fixed size is 598 by 502 pixels.
  setFixedSize(kWindowWidth, kWindowHeight);
  // Buttons keep the form's font, 宋体 9 points.
  setFont(SongTi(9));

  AddLabel(new QLabel(this), "Label1", FromUtf8(texts::kLabel1), 1680, 240, 18);
  AddLabel(new QLabel(this), "Label2", FromUtf8(texts::kLabel2), 1080, 1080, 10.5);
  AddButton(this, "cmdSetup", texts::kCmdSetup, 1080, 1560, 2415, 495, [this] { Install(); });
  AddLabel(new QLabel(this), "Label5", FromUtf8(texts::kLabel5), 4080, 1440, 42)
      ->setAttribute(Qt::WA_TranslucentBackground);
  AddButton(this, "cmdResetIIS", texts::kCmdResetIis, 5520, 1560, 2415, 495,
            [this] { ResetIis(); });
  AddLine(this, "Line1", 240, 8640, 2280);
  AddLabel(new QLabel(this), "Label3", FromUtf8(texts::kLabel3), 1080, 2640, 10.5);
  AddLabel(new QLabel(this), "Label8",
           FromUtf8(texts::kLabel8Head) + FromUtf8(build::kVendorAccountAddress) +
               FromUtf8(texts::kLabel8Tail),
           1200, 3120, 12);
  AddLine(this, "Line2", 240, 8640, 3720);
  AddLabel(new QLabel(this), "Label4", FromUtf8(texts::kLabel4), 840, 4080, 10.5);
  AddButton(this, "cmdAdd", texts::kCmdAdd, 840, 4680, 3135, 495, [this] { Add(); });
  AddLabel(new QLabel(this), "Label6", FromUtf8(texts::kLabel6), 4320, 4800, 10.5);
  AddButton(this, "cmdDelete", texts::kCmdDelete, 840, 5280, 3135, 495, [this] { Delete(); });
  AddLabel(new QLabel(this), "Label7", FromUtf8(texts::kLabel7), 4320, 5400, 10.5);
  AddButton(this, "cmdResetIIS2", texts::kCmdResetIis, 840, 5880, 3135, 495,
            [this] { ResetIis(); });
  AddLine(this, "Line5", 240, 8640, 6600);
  QLabel* home = AddLabel(new ClickLabel(this, [this] { HomePage(); }), "lblHomePage",
                          FromUtf8(build::kVendorWebAddress), 1080, 6840, 18);
  home->setCursor(Qt::PointingHandCursor);
  // The address gets the gap before cmdHomepage: Px(4080) - Px(1080) = 272 - 72 = 200 pixels, less
  // 4 to keep clear of the button.
  FitLabelWidth(*home, Px(4080) - Px(1080) - 4);
  AddButton(this, "cmdHomepage", texts::kCmdHomepage, 4080, 6840, 1455, 495,
            [this] { HomePage(); });
  AddButton(this, "cmdExit", texts::kCmdExit, 6480, 6840, 1455, 495, [this] { close(); });

  // Centres the window in the primary screen's free area; with no screen, the window system places
  // it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

FrmVarnguard::~FrmVarnguard() = default;

void FrmVarnguard::Load() {
  // Only 2003 and 2008 pass silently; any other code gets a critical box, and the window still
  // opens.
  win_ver_ = chkWin(*parts_.version_query);
  std::string_view text;
  switch (win_ver_) {
    case 2003:
    case 2008: return;
    case 2000: text = texts::kOnly2003For2000; break;
    case 2002: text = texts::kNoXp; break;
    default: text = texts::kOtherSystem; break;
  }
  parts_.dialogs->Show(Notice(text, Icon::kCritical));
}

void FrmVarnguard::Install() {
  if (parts_.dialogs->Show(Question(texts::kAskInstall, Answer::kYes)) != Answer::kYes) {
    return;
  }
  // Copy failures are reported, and the add script below still starts.
  const InstallReport report = InstallPackage(parts_.program_folder, parts_.root);
  if (!report.failures.empty()) {
    ShowFailure("These could not be created or copied into " + parts_.root.string() + ":\n" +
                JoinLines(report.failures));
  }
  // On any other code, Install only copies the files.
  if (win_ver_ == 2003) StartScript("addIsapi_IIS_6.0.sh");
  if (win_ver_ == 2008) StartScript("addIsapi_IIS_7.0.sh");
}

void FrmVarnguard::Add() {
  if (win_ver_ != 2003 && win_ver_ != 2008) {
    parts_.dialogs->Show(Notice(texts::kServer2003Or2008Only, Icon::kNone));
    return;
  }
  const bool six = win_ver_ == 2003;
  // Add and Delete default to No, so Enter alone changes nothing; Install and reset default to
  // Yes.
  if (parts_.dialogs->Show(Question(six ? texts::kAskAdd6 : texts::kAskAdd7, Answer::kNo)) !=
      Answer::kYes) {
    return;
  }
  StartScript(six ? "addIsapi_IIS_6.0.sh" : "addIsapi_IIS_7.0.sh");
}

void FrmVarnguard::Delete() {
  if (win_ver_ != 2003 && win_ver_ != 2008) {
    parts_.dialogs->Show(Notice(texts::kServer2003Or2008Only, Icon::kNone));
    return;
  }
  const bool six = win_ver_ == 2003;
  if (parts_.dialogs->Show(Question(six ? texts::kAskDelete6 : texts::kAskDelete7, Answer::kNo)) !=
      Answer::kYes) {
    return;
  }
  StartScript(six ? "delIsapi_IIS_6.0.sh" : "delIsapi_IIS_7.0.sh");
}

void FrmVarnguard::ResetIis() {
  if (parts_.dialogs->Show(Question(texts::kAskReset, Answer::kYes)) != Answer::kYes) {
    return;
  }
  Launch({"vgdhost", {"reset"}, {}, {}}, "vgdhost reset");
}

void FrmVarnguard::HomePage() {
  Launch({"xdg-open", {"http://" + std::string(build::kVendorWebAddress)}, {}, {}}, "xdg-open");
}

void FrmVarnguard::StartScript(const char* name) {
  // The scripts of the install root: they register the engine of that root
  // and use the programs beside them.
  Command command;
  // The script runs by its absolute path in the install root, with that root as working folder and
  // as VARNGUARD_HOME.
  command.program = (parts_.root / name).string();
  command.folder = parts_.root;
  command.env = {{"VARNGUARD_HOME", parts_.root.string()}};
  Launch(command, name);
}

void FrmVarnguard::Launch(const Command& command, const std::string& name) {
  std::string error;
  // The end callback can come after the window is gone; QPointer then reads null and no box is
  // shown.
  QPointer<FrmVarnguard> self(this);
  const bool started = parts_.launcher->Start(command, &error, [self, name](const Ended& ended) {
    // An exit code of 0 shows nothing.
    if (self && ended.exit_code != 0) {
      self->ShowFailure(name + " ended with exit code " + std::to_string(ended.exit_code) + ".",
                        ended.output);
    }
  });
  // A start failure is shown at once with the launcher's error text.
  if (!started) ShowFailure(name + " could not be started: " + error);
}

void FrmVarnguard::ShowFailure(const std::string& text, const std::string& details) {
  parts_.dialogs->Show({text, Buttons::kOk, Icon::kCritical, Answer::kOk, details});
}

}  // namespace varnguard::setup
