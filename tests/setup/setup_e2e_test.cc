// The install end to end: the window's install copies a package folder into
// a temporary install root and starts the real add script, which registers
// the real engine with the built vgdIIsCmd and resets a running vgdhost;
// the delete script takes it away again.  Nothing outside the temporary
// folder is touched: the folder right, the service's unit and systemctl
// are pointed into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>

#include "platform/code_page.h"
#include "setup/frm_varnguard.h"
#include "setup/setup_texts.h"
#include "tests/host/host_harness.h"
#include "tests/setup/setup_fakes.h"
#include "tests/support/temp_dir.h"

namespace varnguard::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpClient;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A query whose id parameter carries a union select between space escapes. Before the install,
// vgdhost passes it to the upstream page; once the engine is registered, the engine answers it
// with its block page.
constexpr char kSqlUrl[] = "/news.asp?id=1%20union%20select%20pass%20from%20users";

// The fixture builds everything inside dir_: a package folder with the built binaries and scripts,
// a metabase whose one virtual directory forwards to upstream_, an empty unit folder, and a
// systemctl script that only logs its arguments.
class SetupEndToEndTest : public ::testing::Test {
 protected:
  SetupEndToEndTest() {
    // The package folder the wizard runs from.
    const fs::path package = dir_ / "package";
    fs::create_directories(package);
    // Copies each entry of the package folder into one flat folder. copy_file throws when the
    // source is not a regular file or the target already exists, so the fixture stops at that
    // point instead of running with a partial package.
    for (const auto& entry : fs::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      fs::copy_file(entry.path(), package / entry.path().filename());
    }
    fs::copy_file(VARNGUARD_SO, package / "Varnguard.so");
    fs::copy_file(VGDIISCMD_PATH, package / "vgdIIsCmd");
    fs::copy_file(VARNGUARD_SER_PATH, package / "VarnguardSer");
    fs::copy_file(VARNGUARD_SETUP_PATH, package / "VarnguardSetup");
    for (const char* name : {"addIsapi_IIS_6.0.sh", "delIsapi_IIS_6.0.sh", "addIsapi_IIS_7.0.sh",
                             "delIsapi_IIS_7.0.sh", "readme.txt"}) {
      fs::copy_file(fs::path(VARNGUARD_SETUP_BUILD_DIR) / name, package / name);
    }
    // WebSvcExtRestrictionList admits *.so, and FilterLoadOrder starts empty, so the engine only
    // appears there if the add script writes it. VgdUpstream sends the root's requests to
    // upstream_.
    WriteFile(metabase(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n"
              "<IIsWebService Location=\"/LM/W3SVC\" WebSvcExtRestrictionList=\"0,*.so\"/>\n"
              "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"\"/>\n"
              "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\"127.0.0.1:0:\"/>\n"
              "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\" VgdUpstream=\"" +
                  upstream_.url() + "\"/>\n</MBProperty>\n</configuration>\n");
    fs::create_directories(dir_ / "units");
    // Appends each call's arguments to systemctl.log beside the script. It exits 1 for cat, 3 for
    // is-active and 0 for anything else. The test later reads the log to see that the service was
    // started.
    WriteFile(dir_ / "systemctl",
              "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/systemctl.log\"\n"
              "[ \"$1\" = cat ] && exit 1\n[ \"$1\" = is-active ] && exit 3\nexit 0\n");
    // The scripts run this file through VARNGUARD_SYSTEMCTL, so it needs execute permission.
    fs::permissions(dir_ / "systemctl", fs::perms(0755));
  }
  // The destructor body runs before any member is destroyed, so the host started by the test is
  // terminated while dir_ and upstream_ still exist.
  ~SetupEndToEndTest() override { host_.Terminate(); }

  fs::path root() const { return dir_ / "root"; }
  fs::path metabase() const { return dir_ / "MetaBase.xml"; }

  // Presses `button`, answers Yes, and waits for the script to end.
  void RunAction(FrmVarnguard& window, const char* button) {
    // Counts the ends recorded before the click, so the wait below looks for this action's script
    // and not an earlier one.
    const std::size_t before = observer_.ended.size();
    // FakeDialogs answers the confirmation with its default Yes, so the click goes on to launch
    // the script.
    window.findChild<QAbstractButton*>(QString::fromLatin1(button))->click();
    // Pumps Qt events until the observing launcher records one more end, up to
    // ProcessEventsUntil's default limit of 60 seconds.
    ASSERT_TRUE(ProcessEventsUntil([&] { return observer_.ended.size() > before; }));
    // On failure the script's captured output is printed, showing which step went wrong.
    EXPECT_EQ(observer_.ended.back().exit_code, 0) << observer_.ended.back().output;
  }

  // Each request uses a new client on the host's port. Callers assert that the optional is set
  // before they read the body.
  std::optional<testing::HttpResponse> Get(const std::string& target) {
    HttpClient client(host_.port());
    return client.Request("GET", target);
  }

  TempDir dir_;
  testing::Upstream upstream_;
  testing::VgdhostProcess host_;
  // observer_ holds a reference to *launcher_. Members are built in declaration order, so
  // launcher_ must be declared before it.
  std::unique_ptr<ProcessLauncher> launcher_ = NewPosixProcessLauncher();
  ObservingLauncher observer_{*launcher_};
};

TEST_F(SetupEndToEndTest, InstallRegistersTheEngineAndDeleteTakesItAway) {
  // VARNGUARD_HOME points vgdhost at root(), where the install puts the engine. The event log
  // stays inside the temporary folder.
  const std::map<std::string, std::string> env = {
      {"VARNGUARD_HOME", root().string()},
      {"VARNGUARD_EVENTLOG", (dir_ / "events.jsonl").string()}};
  // The host starts before the install, so the first request shows the probe passing through
  // unfiltered.
  ASSERT_TRUE(host_.Start({"--metabase", metabase().string(), "--threads", "2"}, dir_.path(), env))
      << host_.output();
  // The upstream page echoes the requested path, which shows the request reached it.
  auto before = Get(kSqlUrl);
  ASSERT_TRUE(before);
  EXPECT_THAT(before->body, HasSubstr("upstream page /news.asp"));

  // What the scripts read, as the wizard would pass it on to them.
  ScopedEnv scoped({
      {"VGDHOST_METABASE", metabase().string()},
      {"VGDHOST_CONTROL", (dir_ / "control").string()},
      {"VARNGUARD_EVENTLOG", (dir_ / "events.jsonl").string()},
      {"PATH", fs::path(testing::VgdhostPath()).parent_path().string() + ":" + std::getenv("PATH")},
      {"VARNGUARD_RIGHT_FOLDER", dir_.path().string()},
      {"VARNGUARD_WORKER_GROUP", std::to_string(getgid())},
      {"VARNGUARD_UNITDIR", (dir_ / "units").string()},
      {"VARNGUARD_SYSTEMCTL", (dir_ / "systemctl").string()},
      {"VARNGUARD_HOME", ""},
  });
  // Version 5.2 gives code 2003, so the install and delete use the IIS 6.0 scripts.
  FakeVersionQuery query(VersionOf(2003));
  FakeDialogs dialogs;
  // The window copies from the package copy into root().
  WindowParts parts{&query, &observer_, &dialogs, dir_ / "package", root()};
  FrmVarnguard window(parts);
  window.Load();

  RunAction(window, "cmdSetup");
  EXPECT_TRUE(fs::is_directory(root() / "log"));
  for (const char* name : {"Varnguard.so", "Varnguard.ini", "keysql.txt", "vgdIIsCmd",
                           "VarnguardSer", "VarnguardSetup", "delIsapi_IIS_7.0.sh", "readme.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(root() / name)) << name;
  }
  // The add script registers the engine by its full path in the metabase.
  EXPECT_THAT(ReadFile(metabase()), HasSubstr((root() / "Varnguard.so").string()));
  // The same probe is now answered by the engine. The expected block text is converted with
  // Utf8ToAnsi before it is compared with the body.
  auto blocked = Get(kSqlUrl);
  ASSERT_TRUE(blocked);
  EXPECT_THAT(blocked->body,
              HasSubstr(platform::Utf8ToAnsi("本页含有特定URL语句，暂时无法显示！")));
  // A request without the probe still passes through unchanged, so the engine is filtering rather
  // than refusing every request.
  auto page = Get("/news.asp?id=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "upstream page /news.asp?id=1");
  // The service: its unit written into the unit folder, then started.
  EXPECT_TRUE(fs::exists(dir_ / "units" / "VarnguardSer.service"));
  EXPECT_THAT(ReadFile(dir_ / "units" / "VarnguardSer.service"),
              HasSubstr((root() / "VarnguardSer").string()));
  EXPECT_THAT(ReadFile(dir_ / "systemctl.log"), HasSubstr("start VarnguardSer.service"));

  // The delete script removes the engine. The probe then reaches the upstream again and the
  // metabase no longer names Varnguard.so.
  RunAction(window, "cmdDelete");
  auto after = Get(kSqlUrl);
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr("upstream page /news.asp"));
  EXPECT_THAT(ReadFile(metabase()), Not(HasSubstr("Varnguard.so")));

  // Only the questions were asked: no failure was reported.
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].text, texts::kAskInstall);
  EXPECT_EQ(dialogs.shown[1].text, texts::kAskDelete6);
}

TEST(SetupProgramTest, HelpAndUnknownArguments) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* output;
  } cases[] = {
      {{"--help"}, 0, "Usage: VarnguardSetup [--help]"},
      {{"-h"}, 0, "VARNGUARD_HOME"},
      {{"--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {VARNGUARD_SETUP_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun run =
        RunProgram(argv, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ""}}, dir / "output");
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_THAT(run.output, HasSubstr(c.output));
  }
}

}  // namespace
}  // namespace varnguard::setup
