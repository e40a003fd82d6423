// vgdpasswd: sets the log console's login.
//
// Writes the check value of a user name and password into the "password"
// key of Varnguard.ini in the install root.  The password is read from the
// terminal without echo (asked twice) or as one line from standard input;
// it never appears on the command line, and neither it nor the user name is
// stored.  The engine reads the new value when the web server starts a new
// worker (vgdhost reset).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/console_check.h"
#include "common/md5.h"
#include "engine/core/engine_settings.h"
#include "platform/ini_file.h"
#include "platform/install_root.h"

namespace {

constexpr const char* kUsage =
    "Usage: vgdpasswd [--root DIR] USER\n"
    "\n"
    "Sets the login of the Varnguard log console (/vgdReadLog/) to USER and a\n"
    "password read from the terminal (or one line of standard input), by\n"
    "writing its check value into Varnguard.ini of the install root.\n"
    "\n"
    "  --root DIR   the install root (default: $VARNGUARD_HOME or /opt/varnguard)\n"
    "  -h, --help   show this help\n"
    "\n"
    "The login page accepts user names of 3 to 8 characters and passwords of\n"
    "8 to 20 characters. The change takes effect with the next worker of the\n"
    "web server (vgdhost reset).\n";

// One line of standard input, without its line end; echo off on a terminal.
std::optional<std::string> ReadSecretLine(const char* prompt, bool terminal) {
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Fail(const std::string& message) {
  std::cerr << "vgdpasswd: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = varnguard::platform::InstallRoot();
  std::optional<std::string> user;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      std::cerr << "vgdpasswd: unknown option " << arg << "\n\n" << kUsage;
      return 2;
    } else if (!user) {
      user = arg;
    } else {
      std::cerr << "vgdpasswd: the password is read from the terminal, not the command line\n\n"
                << kUsage;
      return 2;
    }
  }
  if (!user) {
    std::cerr << kUsage;
    return 2;
  }

  // The login page counts and hashes UTF-16 code units, one byte each.
  const std::optional<std::string> user_bytes = varnguard::LoginPageBytes(*user);
  if (!user_bytes) return Fail("the user name is not valid UTF-8");
  if (user_bytes->size() < 3 || user_bytes->size() > 8) {
    return Fail("the user name must have 3 to 8 characters (the login page takes no more)");
  }

  const bool terminal = isatty(STDIN_FILENO) != 0;
  const std::optional<std::string> password = ReadSecretLine("Password: ", terminal);
  if (!password) return Fail("no password given");
  if (terminal) {
    const std::optional<std::string> again = ReadSecretLine("Password again: ", terminal);
    if (!again || *again != *password) return Fail("the passwords differ");
  }
  const std::optional<std::string> password_bytes = varnguard::LoginPageBytes(*password);
  if (!password_bytes) return Fail("the password is not valid UTF-8");
  if (password_bytes->size() < 8 || password_bytes->size() > 20) {
    return Fail("the password must have 8 to 20 characters (the login page takes no more)");
  }

  const std::string login_digest = varnguard::Md5Hex(*user_bytes + *password_bytes);
  const std::filesystem::path ini =
      varnguard::platform::FindInFolder(root, varnguard::kIniFileName);
  if (!std::filesystem::is_directory(root)) {
    return Fail("the install root " + root.string() + " does not exist");
  }
  if (!varnguard::platform::WriteIniString(ini, varnguard::kIniSection, "password",
                                           varnguard::ConsoleCheckValue(login_digest))) {
    return Fail("cannot write " + ini.string());
  }
  std::cerr << "vgdpasswd: console login of " << *user << " written to " << ini.string()
            << "; it takes effect with the next worker (vgdhost reset)\n";
  return 0;
}
