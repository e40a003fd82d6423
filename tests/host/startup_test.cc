// What vgdhost says when it cannot start as asked: quick-start flags that
// are wrong, a control socket that cannot be opened or used.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StartupTest, QuickStartFlagErrorsSpeakOfTheFlags) {
  TempDir dir;
  // This library is used only by the bracketed IPv6 run at the end.
  const std::string ext = TestLibrary("exec_extension");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"upstream without scheme",
       {"--listen", "127.0.0.1:9000", "--upstream", "127.0.0.1:8000"},
       "--upstream must be http://host:port, e.g. http://127.0.0.1:8000 (got \"127.0.0.1:8000\")"},
      {"upstream without port",
       {"--listen", "127.0.0.1:9000", "--upstream", "http://app"},
       "--upstream must be http://host:port"},
      {"listen without address",
       {"--listen", "9000", "--upstream", "http://127.0.0.1:8000"},
       "--listen must be address:port, e.g. 127.0.0.1:9000 or [::1]:9000 (got \"9000\")"},
      {"listen with a host name",
       {"--listen", "localhost:9000", "--root", dir.path().string()},
       "--listen must be address:port"},
      {"listen port too big",
       {"--listen", "127.0.0.1:70000", "--root", dir.path().string()},
       "--listen must be address:port"},
      {"root missing",
       {"--listen", "127.0.0.1:9000", "--root", (dir / "none").string()},
       "--root must be a folder to serve files from: " + (dir / "none").string() +
           ": No such file or directory"},
      {"engine missing",
       {"--listen", "127.0.0.1:9000", "--root", dir.path().string(), "--engine",
        (dir / "Varnguard.so").string()},
       "--engine must name the engine library, e.g. /opt/varnguard/Varnguard.so: " +
           (dir / "Varnguard.so").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice, once as a real start and once with -t prepended, so a check run and a
    // start must both reject the flag with exit code 2 and the same message.
    for (const bool check : {false, true}) {
      std::vector<std::string> args = c.args;
      if (check) args.insert(args.begin(), "-t");
      const RunResult result = RunVgdhost(args);
      EXPECT_EQ(result.exit_code, 2) << result.output;
      EXPECT_THAT(result.output, HasSubstr("vgdhost: " + c.message));
      // The message must speak of the flag, not of a metabase location built from it.
      EXPECT_THAT(result.output, Not(HasSubstr("/LM/W3SVC")));
    }
  }
  // An IPv6 address in brackets and a relative engine path are taken.
  WriteFile(dir / "www" / "index.html", "x");
  const RunResult v6 = RunVgdhost(
      {"-t", "--listen", "[::1]:9000", "--root", (dir / "www").string(), "--engine", ext});
  // Exit code 0 under -t means the whole quick-start configuration was accepted.
  EXPECT_EQ(v6.exit_code, 0) << v6.output;
}

// A control socket that cannot be opened says how to choose another; one
// that this user may not use is not "no running server".
TEST(StartupTest, ControlSocketProblemsSayWhatToDo) {
  TempDir dir;
  WriteFile(dir / "www" / "index.html", "x");
  const std::vector<std::string> site = {"--listen", "127.0.0.1:0", "--root",
                                         (dir / "www").string()};
  // Every control-socket message below must end with this hint.
  const std::string hint =
      "(choose another with --control PATH or the environment variable VGDHOST_CONTROL)";

  std::vector<std::string> args = site;
  // The socket's folder does not exist, so opening it fails with "No such file or directory" and
  // exit code 1, not the 2 of a flag error.
  args.insert(args.end(), {"--control", (dir / "no-folder" / "vgdhost.sock").string()});
  const RunResult cannot_open = RunVgdhost(args);
  EXPECT_EQ(cannot_open.exit_code, 1);
  EXPECT_THAT(cannot_open.output, HasSubstr("cannot open the control socket " +
                                            (dir / "no-folder" / "vgdhost.sock").string() +
                                            ": No such file or directory " + hint));

  // reset with a socket path that nothing has created is reported as "no running server".
  const RunResult no_server = RunVgdhost({"reset", "--control", (dir / "none.sock").string()});
  EXPECT_EQ(no_server.exit_code, 1);
  EXPECT_THAT(no_server.output,
              HasSubstr("no running server answers at " + (dir / "none.sock").string() +
                        ": No such file or directory " + hint));

  // A second server on the socket of a running one.
  VgdhostProcess running;
  // The expectation below takes dir/control to be the socket this running server opened.
  ASSERT_TRUE(running.Start(site, dir.path())) << running.output();
  args = site;
  args.insert(args.end(), {"--control", (dir / "control").string()});
  const RunResult second = RunVgdhost(args);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.output, HasSubstr("another vgdhost runs with the control socket " +
                                       (dir / "control").string() + " " + hint));

  // Another user than the server's: refused by the socket's mode (0600).
  // As root, the check runs as nobody through setpriv.
  const std::string command =
      (::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
      VgdhostPath() + " reset --control " + (dir / "control").string() + " 2>&1";
  ::chmod(dir.path().c_str(), 0755);
  // Without root there is no other user to become, so the socket is made unusable for the current
  // user instead.
  if (::geteuid() != 0) ::chmod((dir / "control").c_str(), 0);
  std::string output;
  // 2>&1 in the command makes the read below collect stderr as well as stdout.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_THAT(output, HasSubstr("the control socket " + (dir / "control").string() +
                                " may not be used by this user: Permission denied"));
  // A refused permission must not be reported as an absent server.
  EXPECT_THAT(output, Not(HasSubstr("no running server")));
  // 0 means the running server stopped cleanly after all this.
  EXPECT_EQ(running.Terminate(), 0);
}

// Under systemd (Type=notify) the service manager hears "ready" once the
// first worker serves and "stopping" when a stop begins: here a datagram
// socket plays the manager's part.
TEST(StartupTest, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  TempDir dir;
  WriteFile(dir / "www" / "index.html", "x");
  const std::string socket_path = (dir / "notify").string();
  // SOCK_CLOEXEC keeps this descriptor from being inherited across the exec of the vgdhost child.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy includes the terminating zero, so the path must fit in sun_path with one byte to
  // spare.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // poll waits up to 30000 ms. A timeout or a failed recv gives an empty string, so a missing
  // message shows as a mismatch instead of a hang.
  const auto receive = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return std::string();
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };

  VgdhostProcess host;
  ASSERT_TRUE(host.Start({"--listen", "127.0.0.1:0", "--root", (dir / "www").string()}, dir.path(),
                         {{"NOTIFY_SOCKET", socket_path}}))
      << host.output();
  // Only the prefix is fixed; the worker's identity follows it.
  EXPECT_THAT(receive(), ::testing::StartsWith("READY=1\nSTATUS=serving (worker "));
  EXPECT_EQ(host.Terminate(), 0);
  // Terminate returns after the process has ended, so the stop message is already queued on the
  // socket.
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=stopping");
  ::close(fd);
}

}  // namespace
}  // namespace varnguard::testing
