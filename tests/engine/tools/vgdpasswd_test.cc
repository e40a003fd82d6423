// vgdpasswd, run as a program on a temporary install root.
#include <sys/wait.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_check.h"
#include "common/md5.h"
#include "platform/ini_file.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

// Runs vgdpasswd with `args`, feeding `input` on standard input; returns the
// exit code and stores standard error in *err.
int RunVgdpasswd(const TempDir& root, const std::string& args, const std::string& input,
                 std::string* err = nullptr) {
  // Input and error output pass through files in the temporary root, and each path is wrapped in
  // single quotes in the shell command.
  const std::string input_file = (root / "stdin.txt").string();
  const std::string err_file = (root / "stderr.txt").string();
  WriteFile(input_file, input);
  const std::string command = "VARNGUARD_HOME='" + root.path().string() + "' " VGDPASSWD " " +
                              args + " < '" + input_file + "' > /dev/null 2> '" + err_file + "'";
  const int status = std::system(command.c_str());
  if (err != nullptr) *err = ReadFile(err_file);
  // std::system returns a wait status. A run that did not exit normally, for example one killed by
  // a signal, maps to -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stored value is ConsoleCheckValue of the MD5 hex of the user name followed by the password.
// The newline read from standard input is not part of the password, and the blocksql key survives
// the rewrite.
TEST(VgdpasswdTest, WritesTheCheckValueTheConsoleAccepts) {
  TempDir root;
  WriteFile(root / "Varnguard.ini", "[varnguard]\r\nblocksql=1\r\npassword=old\r\n");
  ASSERT_EQ(RunVgdpasswd(root, "admin", "secret123\n"), 0);
  const platform::IniFile ini = platform::IniFile::Load(root / "Varnguard.ini");
  EXPECT_EQ(ini.Find("varnguard", "password"), ConsoleCheckValue(Md5Hex("adminsecret123")));
  EXPECT_EQ(ini.Find("varnguard", "blocksql"), "1");
}

// All nine cases share one root. Usage errors exit with 2 and refused values with 1. Afterwards no
// Varnguard.ini may exist, so no refusal writes anything.
TEST(VgdpasswdTest, RefusesWhatTheLoginPageCouldNotSend) {
  TempDir root;
  const struct {
    const char* args;
    const char* input;
    int exit_code;
    const char* message;
  } cases[] = {
      {"", "secret123\n", 2, "Usage: vgdpasswd"},
      {"admin secret123", "", 2, "not the command line"},
      {"ab", "secret123\n", 1, "3 to 8 characters"},
      {"administrator", "secret123\n", 1, "3 to 8 characters"},
      {"admin", "short\n", 1, "8 to 20 characters"},
      {"admin", "123456789012345678901\n", 1, "8 to 20 characters"},
      {"admin", "", 1, "no password"},
      {"--bogus admin", "secret123\n", 2, "unknown option"},
      {"--root /nonexistent/varnguard admin", "secret123\n", 1, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string err;
    EXPECT_EQ(RunVgdpasswd(root, c.args, c.input, &err), c.exit_code);
    EXPECT_THAT(err, ::testing::HasSubstr(c.message));
  }
  EXPECT_FALSE(std::filesystem::exists(root / "Varnguard.ini"));
}

// Each UTF-16 unit keeps only its low byte: U+00E9 gives E9, U+4E2D gives 2D, and a character
// beyond the BMP gives the low bytes of its two surrogates. Truncated UTF-8 and an encoded
// surrogate give an empty result.
TEST(VgdpasswdTest, NonAsciiTextIsHashedAsTheLoginPageHashesIt) {
  EXPECT_EQ(LoginPageBytes("ab\xC3\xA9"), std::string("ab\xE9"));             // é: U+00E9
  EXPECT_EQ(LoginPageBytes("\xE4\xB8\xAD"), std::string("\x2D"));             // 中: U+4E2D
  EXPECT_EQ(LoginPageBytes("\xF0\x9F\x98\x80"), std::string("\x3D\x00", 2));  // two UTF-16 units
  EXPECT_FALSE(LoginPageBytes("\xC3"));
  EXPECT_FALSE(LoginPageBytes("\xED\xA0\x80"));
}

}  // namespace
}  // namespace varnguard::testing
