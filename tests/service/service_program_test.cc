// The built VarnguardSer, run as a program: /install and /uninstall into a
// temporary unit folder, the bytes it prints, and a foreground run under a
// stand-in for systemd's notification socket.
//
// Compiled with -fexec-charset=GBK: the Chinese literals below are the GBK
// bytes the program must print; u8 literals stay UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "tests/service/service_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

// Read by Environment to copy this process's variables into the child's.
extern char** environ;

namespace varnguard::service {
namespace {

// Path of the built program, fixed at build time. It is also argv[0] of every run and is expected
// in the unit's ExecStart line.
const std::string kProgram = VARNGUARD_SER_PATH;

struct ProgramRun {
  // Stays -1 unless Wait sets it; Wait reports a death by signal as 128 plus the signal number.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The environment of this process with `overrides` set (an empty value unsets).
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  // Inherited entries whose name is overridden are dropped first, then each non-empty override is
  // appended. For example, with LC_ALL=POSIX inherited and {"LC_ALL","C.UTF-8"} given, only
  // LC_ALL=C.UTF-8 remains, while {"X",""} just removes X.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (overrides.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions) {
  // argv and envp point into the buffers of argv_text and env_text, so those strings must outlive
  // posix_spawn. Both arrays end in the null pointer that exec requires.
  std::vector<std::string> argv_text = {kProgram};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = Environment(env);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn leaves pid at -1 and records a test failure.
  EXPECT_EQ(posix_spawn(&pid, kProgram.c_str(), actions, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// Waits up to `timeout_ms` for `pid` to end; a program still running then is
// killed and reported as -1.
int WaitWithin(pid_t pid, int timeout_ms) {
  int status = 0;
  // Checks every 20 ms without blocking, so 10000 ms allows 500 checks. A waitpid error other than
  // EINTR gives -2.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -2;
    poll(nullptr, 0, 20);
  }
  // The blocking waitpid after SIGKILL reaps the child so it is not left as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

int Wait(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the program to its end with standard output and error in files.
ProgramRun RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  testing::TempDir capture;
  const std::string out = (capture / "out").string();
  const std::string err = (capture / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output and error go to files created fresh for each run. They are read
  // only after the program has ended, so all its output is there.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = Spawn(args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  run.exit_code = Wait(pid);
  run.out = testing::ReadFile(out);
  run.err = testing::ReadFile(err);
  return run;
}

class UnitInstallTest : public ::testing::Test {
 protected:
  // Every run points the program's unit folder and home at this test's two temporary folders.
  ProgramRun RunWith(const std::string& argument) {
    return RunProgram({argument}, {{"VARNGUARD_UNITDIR", units_.path().string()},
                                   {"VARNGUARD_HOME", home_.path().string()}});
  }
  std::filesystem::path Unit() const { return units_ / "VarnguardSer.service"; }
  std::filesystem::path BootLink() const {
    return units_ / "multi-user.target.wants" / "VarnguardSer.service";
  }

  testing::TempDir units_;
  testing::TempDir home_;
};

TEST_F(UnitInstallTest, InstallWritesTheUnitOnceAndUninstallRemovesItOnce) {
  const ProgramRun installed = RunWith("/install");
  EXPECT_EQ(installed.exit_code, 0);
  EXPECT_EQ(installed.out, "OrlentaIIS防火墙系统服务“VarnguardSer”安装成功。\n");

  // The unit, in UTF-8, as systemd reads it.
  const std::string unit = testing::ReadFile(Unit());
  const std::string description =
      reinterpret_cast<const char*>(u8"OrlentaIIS防火墙系统服务程序(") +
      std::string(build::kVendorWebAddress) +
      reinterpret_cast<const char*>(
          u8")。如果此服务被禁用，这台服务器将无法使用群集管理和批量自动更新功能！");
  // Each expected line is searched with the newlines around it, so it must be a whole line of the
  // unit.
  EXPECT_NE(unit.find("\nDescription=" + description + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" + kProgram + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"VARNGUARD_HOME=" + home_.path().string() + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  // Enabling at boot is a symlink from the wants folder to the unit file.
  EXPECT_EQ(std::filesystem::read_symlink(BootLink()), Unit());

  // A second install, in any letter case, fails like an existing service.
  const ProgramRun again = RunWith("/INSTALL");
  EXPECT_EQ(again.exit_code, 0);
  // 17 is EEXIST on Linux. The program still exits 0, and the unit is left byte for byte as it
  // was.
  EXPECT_EQ(again.out, "OrlentaIIS防火墙系统服务“VarnguardSer”安装失败！错误编号：(17)\n");
  EXPECT_EQ(testing::ReadFile(Unit()), unit);

  const ProgramRun removed = RunWith("/UnInstall");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "删除“OrlentaIIS防火墙系统”服务程序成功！\n");
  // symlink_status keeps a dangling link from counting as missing, so the link itself must be
  // gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Unit())));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(BootLink())));

  // Uninstalling a missing unit fails like a missing service.
  const ProgramRun missing = RunWith("/uninstall");
  EXPECT_EQ(missing.exit_code, 0);
  // 2 is ENOENT, and nothing goes to standard error.
  EXPECT_EQ(missing.out, "OpenService failed (2)\n");
  EXPECT_EQ(missing.err, "");
}

TEST_F(UnitInstallTest, MissingUnitFolderFailsLikeAnUnreachableServiceManager) {
  const std::string folder = (units_ / "missing").string();
  for (const char* argument : {"/install", "/uninstall"}) {
    // Only VARNGUARD_UNITDIR is set, pointing at a folder that does not exist.
    const ProgramRun run = RunProgram({argument}, {{"VARNGUARD_UNITDIR", folder}});
    EXPECT_EQ(run.out, "OpenSCManager failed (2)\n") << argument;
  }
  // Neither argument creates the folder.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(UnitInstallTest, TextsReachAUtf8TerminalInUtf8) {
  int master = -1;
  int slave = -1;
  // A pseudo-terminal makes standard output a terminal, and LC_ALL=C.UTF-8 below gives it a UTF-8
  // locale.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addclose(&actions, master);
  const pid_t pid = Spawn({"/install"},
                          {{"VARNGUARD_UNITDIR", units_.path().string()},
                           {"VARNGUARD_HOME", home_.path().string()},
                           {"LC_ALL", "C.UTF-8"}},
                          &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the slave end so that reading the master ends once the child has
  // exited. The file actions close the master in the child.
  close(slave);
  EXPECT_EQ(Wait(pid), 0);
  std::string out;
  char buffer[1024];
  // Reads until the master reports end or an error, which Linux does once no slave end is open.
  for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  close(master);
  // The terminal's default output processing turns the program's newline into CR LF.
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(
                     u8"OrlentaIIS防火墙系统服务“VarnguardSer”安装成功。")) +
                     "\r\n");
}

TEST_F(UnitInstallTest, HelpAndUnknownArguments) {
  const ProgramRun help = RunWith("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: VarnguardSer")) << help.out;

  // Without its slash the word is a mistake, not a way to start the service.
  const ProgramRun wrong = RunWith("install");
  // Exit code 2, with the message on standard error and nothing on standard output.
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("unknown argument \"install\""), std::string::npos) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

// A stand-in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most sun_path's size less one bytes are copied, so the path
    // stays NUL-terminated.
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // The next notification, or "" after 10 s without one.
  std::string Next() {
    pollfd fds{fd_, POLLIN, 0};
    // Each notification is one datagram, so one recv returns it whole when it fits in 1024 bytes.
    if (poll(&fds, 1, 10'000) <= 0) return "";
    char buffer[1024];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, n) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ForegroundServiceTest, ReportsReadyServesTheConsoleAndStopsOnSigterm) {
  testing::TempDir home;
  testing::TempDir work;
  const int port = testing::FreeLoopbackPort();
  // The ini uses CRLF lines and names the free port found above. No updatehost is set, which the
  // log check below expects.
  testing::WriteFile(home / "VarnguardSer.ini",
                     "[VarnguardSer]\r\nconsolekey=secret key\r\nlistenaddress=127.0.0.1\r\n"
                     "port=" +
                         std::to_string(port) + "\r\n");
  NotifySocket notify(work / "notify");
  const std::string events = (work / "events.jsonl").string();
  // No arguments makes the program run in the foreground. NOTIFY_SOCKET sends its status reports
  // to the socket above, and VARNGUARD_EVENTLOG sends its event log to a file of JSON lines.
  const pid_t pid = Spawn({},
                          {{"VARNGUARD_HOME", home.path().string()},
                           {"VARNGUARD_EVENTLOG", events},
                           {"NOTIFY_SOCKET", notify.path()}},
                          nullptr);
  EXPECT_EQ(notify.Next(), "STATUS=start pending, checkpoint 1");
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=running");

  // Running is reported before the listener opens its port: retry briefly.
  testing::TestClient client;
  ASSERT_TRUE(client.ConnectWithin(port, testing::kAnswerTimeoutMs));
  const std::string reply = client.Ask(testing::ChkhostMessage("a", "b", "secret key"));
  EXPECT_TRUE(reply.starts_with("varnguard$$$chkhost$$$NULL$$$1000$$$ab$$$")) << reply;

  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=stop pending, checkpoint 2");
  EXPECT_EQ(notify.Next(), "STATUS=stopped");
  // The program exits 0 after reporting stopped, and the console's connection is then closed.
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(client.Receive().outcome, testing::TestClient::Outcome::kClosed);

  const std::string log = testing::ReadFile(events);
  for (const char* entry : {"\"VarnguardSer\",\"SvcInit()...; GetLastError() = ",
                            "\"VarnguardSer\",\"StartSer()...; GetLastError() = ",
                            "VarnguardSer.ini - updatehost is empty",
                            "\"VarnguardSer\",\"SvcInit()...while retuen; GetLastError() = "}) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
  }
  // 3221356545 is 0xC0020001 written in decimal, the same id the in-process tests expect.
  EXPECT_NE(log.find("\"source\":\"VarnguardSer\",\"type\":\"information\",\"id\":3221356545"),
            std::string::npos);
}

TEST(ForegroundServiceTest, SigtermCutsARunningDownloadShortAndTheOldFilesStay) {
  testing::TempDir home;
  testing::TempDir work;
  testing::HttpTestServer update;
  // The list arrives; the file trickles for 20 s, fast enough for the
  // low-speed limit, well within the time limit.
  update.Set("/varnguard/userfiles/def/filelist.txt", "a.txt\r\n");
  const std::string file = "/varnguard/userfiles/p1_p2_a.txt";
  update.Set(file, testing::HttpTestServer::Response::Trickled(std::string(40000, 'n'), 200, 100));
  const int port = testing::FreeLoopbackPort();
  const std::string runs = (work / "runs.txt").string();
  // The restart command is the recorder script, so any restart would create runs.txt.
  testing::WriteFile(home / "VarnguardSer.ini",
                     "[VarnguardSer]\r\nconsolekey=secret key\r\nlistenaddress=127.0.0.1\r\n"
                     "updatehost=" +
                         update.host() +
                         "\r\nrestartcommand=" + testing::WriteRunRecorder(work / "restart", runs) +
                         "\r\nport=" + std::to_string(port) + "\r\n");
  testing::WriteFile(home / "a.txt", "old a");
  NotifySocket notify(work / "notify");
  const pid_t pid = Spawn({},
                          {{"VARNGUARD_HOME", home.path().string()},
                           {"VARNGUARD_EVENTLOG", (work / "events.jsonl").string()},
                           {"NOTIFY_SOCKET", notify.path()}},
                          nullptr);
  testing::TestClient client;
  ASSERT_TRUE(client.ConnectWithin(port, testing::kAnswerTimeoutMs));
  const std::string password =
      testing::PasswordOf(client.Ask(testing::ChkhostMessage("a", "b", "secret key")));
  // The download is sent without waiting for a reply. The loop below waits up to 500 × 20 ms = 10
  // s for its file request to reach the server.
  client.Send(testing::DownloadMessage("x", "p1", "p2", password));
  for (int i = 0; i < 500 && update.RequestsFor(file) == 0; ++i) poll(nullptr, 0, 20);
  ASSERT_EQ(update.RequestsFor(file), 1);

  kill(pid, SIGTERM);
  // SIGTERM must end the program with exit code 0 while the file is still arriving.
  EXPECT_EQ(WaitWithin(pid, testing::kAnswerTimeoutMs), 0);
  EXPECT_EQ(testing::ReadFile(home / "a.txt"), "old a");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only these four names may remain. The downloaded list is kept, no file from the cut download
  // is left, and a.txt keeps its old bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"PassWord.txt", "VarnguardSer.ini", "a.txt",
                                             "filelist.txt"}));
  EXPECT_FALSE(std::filesystem::exists(runs));  // no restart after a cut download
}

}  // namespace
}  // namespace varnguard::service
