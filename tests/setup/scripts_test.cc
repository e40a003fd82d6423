// The package's add and delete scripts, run for real with stand-ins for the
// programs they start: each stand-in writes its command line to a log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/setup/setup_fakes.h"
#include "tests/support/temp_dir.h"

namespace varnguard::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Logs "NAME args" (vgdIIsCmd also the install root it was given) and ends
// with 7 when FAKE_FAIL names "NAME:last-argument".  systemctl answers
// "cat" (is the unit known?) and "is-active" as FAKE_KNOWN / FAKE_ACTIVE
// say; VarnguardSer /install writes the unit unless FAKE_NO_UNIT is set.
std::string Fake(const std::string& name) {
  // Builds a shell script that logs its name and arguments. The for loop leaves the last argument
  // in $last, and the script exits 7 when NAME:last equals FAKE_FAIL.
  std::string text = "#!/bin/sh\nline=\"" + name + " $*\"\n";
  // The install root that vgdIIsCmd was handed through VARNGUARD_HOME goes into its log line, so
  // the tests see which root a script passed.
  if (name == "vgdIIsCmd") text += "line=\"$line (home $VARNGUARD_HOME)\"\n";
  text +=
      "echo \"$line\" >> \"$FAKE_LOG\"\n"
      "for last; do :; done\n"
      "[ \"" +
      name + ":$last\" = \"${FAKE_FAIL:-}\" ] && { echo \"" + name + " failed\" >&2; exit 7; }\n";
  // cat's exit status says whether FAKE_KNOWN is set. is-active exits 3 unless FAKE_ACTIVE is set;
  // otherwise it falls through to exit 0.
  if (name == "systemctl") {
    text +=
        "[ \"$1\" = cat ] && { [ -n \"${FAKE_KNOWN:-}\" ]; exit; }\n"
        "[ \"$1\" = is-active ] && { [ -n \"${FAKE_ACTIVE:-}\" ] || exit 3; }\n";
  }
  // The unit is written whatever the arguments; FAKE_NO_UNIT stops that, so a script can be seen
  // failing when no unit appears.
  if (name == "VarnguardSer") {
    text += "[ -z \"${FAKE_NO_UNIT:-}\" ] && : > \"$VARNGUARD_UNITDIR/VarnguardSer.service\"\n";
  }
  return text + "exit 0\n";
}

// 0755 lets the scripts and the shell run the file.
void WriteProgram(const fs::path& path, const std::string& text) {
  WriteFile(path, text);
  fs::permissions(path, fs::perms(0755));
}

// Splits on newlines; a final newline does not add an empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ScriptsTest : public ::testing::Test {
 protected:
  // The scripts, vgdIIsCmd and VarnguardSer sit together in root, while vgdhost and systemctl go
  // in bin and are found through PATH.
  ScriptsTest() {
    fs::create_directories(root());
    for (const char* script : {"addIsapi_IIS_6.0.sh", "delIsapi_IIS_6.0.sh", "addIsapi_IIS_7.0.sh",
                               "delIsapi_IIS_7.0.sh"}) {
      fs::copy_file(fs::path(VARNGUARD_SETUP_BUILD_DIR) / script, root() / script);
    }
    WriteProgram(root() / "vgdIIsCmd", Fake("vgdIIsCmd"));
    WriteProgram(root() / "VarnguardSer", Fake("VarnguardSer"));
    WriteProgram(dir_ / "bin" / "vgdhost", Fake("vgdhost"));
    WriteProgram(dir_ / "bin" / "systemctl", Fake("systemctl"));
    fs::create_directories(dir_ / "units");
  }
  fs::path root() const { return dir_ / "root"; }
  // bin comes first on PATH so the fakes are found before any real program. VARNGUARD_HOME,
  // VARNGUARD_SYSTEMCTL, VARNGUARD_RIGHT_FOLDER and VARNGUARD_WORKER_GROUP are empty unless a case
  // sets them.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
            {"FAKE_LOG", (dir_ / "log").string()},
            {"VARNGUARD_HOME", ""},
            {"VARNGUARD_UNITDIR", (dir_ / "units").string()},
            {"VARNGUARD_SYSTEMCTL", ""},
            {"VARNGUARD_RIGHT_FOLDER", ""},
            {"VARNGUARD_WORKER_GROUP", ""}};
  }
  TempDir dir_;
};

// Each case runs under both the 6.0 and 7.0 names and must give the same exit code and the same
// log of started programs.
TEST_F(ScriptsTest, EachScriptRunsItsStepsInOrderAndStopsOrGoesOnAsItShould) {
  const std::string home = " (home " + root().string() + ")";
  const struct {
    const char* what;
    const char* script;  // the 6.0 name; the 7.0 script must do the same
    std::map<std::string, std::string> env;
    // When VarnguardSer.service is already in the unit folder, add skips systemctl cat, /install
    // and daemon-reload. When only the service manager knows the unit, add skips just /install and
    // daemon-reload.
    bool unit_there;
    // Add stops at the first failed step and exits with that step's code, and it exits 1 if
    // /install writes no unit. Delete runs every step and then fails with 7.
    int exit_code;
    // With FAKE_ACTIVE set, the start step is left out. VARNGUARD_RIGHT_FOLDER and
    // VARNGUARD_WORKER_GROUP become --folder and --group ahead of SetNTFS.
    std::vector<std::string> log;
  } cases[] = {
      {"add on a fresh system",
       "addIsapi_IIS_6.0.sh",
       {},
       false,
       0,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home, "vgdIIsCmd addExt" + home,
        "vgdhost reset", "systemctl cat VarnguardSer.service", "VarnguardSer /install",
        "systemctl daemon-reload", "systemctl is-active --quiet VarnguardSer.service",
        "systemctl start VarnguardSer.service"}},
      {"add with the folder and group set, service running",
       "addIsapi_IIS_6.0.sh",
       {{"VARNGUARD_RIGHT_FOLDER", "/srv"},
        {"VARNGUARD_WORKER_GROUP", "web"},
        {"FAKE_ACTIVE", "1"}},
       true,
       0,
       {"vgdIIsCmd --folder /srv --group web SetNTFS" + home, "vgdIIsCmd addF" + home,
        "vgdIIsCmd addExt" + home, "vgdhost reset",
        "systemctl is-active --quiet VarnguardSer.service"}},
      {"add with a unit the service manager knows elsewhere, stopped",
       "addIsapi_IIS_6.0.sh",
       {{"FAKE_KNOWN", "1"}},
       false,
       0,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home, "vgdIIsCmd addExt" + home,
        "vgdhost reset", "systemctl cat VarnguardSer.service",
        "systemctl is-active --quiet VarnguardSer.service",
        "systemctl start VarnguardSer.service"}},
      {"add stops at the first failed step",
       "addIsapi_IIS_6.0.sh",
       {{"FAKE_FAIL", "vgdIIsCmd:addF"}},
       false,
       7,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home}},
      {"add fails when the restart fails",
       "addIsapi_IIS_6.0.sh",
       {{"FAKE_FAIL", "vgdhost:reset"}},
       false,
       7,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home, "vgdIIsCmd addExt" + home,
        "vgdhost reset"}},
      {"add fails when the service writes no unit",
       "addIsapi_IIS_6.0.sh",
       {{"FAKE_NO_UNIT", "1"}},
       false,
       1,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home, "vgdIIsCmd addExt" + home,
        "vgdhost reset", "systemctl cat VarnguardSer.service", "VarnguardSer /install"}},
      {"add fails when the service does not start",
       "addIsapi_IIS_6.0.sh",
       {{"FAKE_FAIL", "systemctl:VarnguardSer.service"}},
       true,
       7,
       {"vgdIIsCmd SetNTFS" + home, "vgdIIsCmd addF" + home, "vgdIIsCmd addExt" + home,
        "vgdhost reset", "systemctl is-active --quiet VarnguardSer.service",
        "systemctl start VarnguardSer.service"}},
      {"delete",
       "delIsapi_IIS_6.0.sh",
       {},
       false,
       0,
       {"vgdIIsCmd delF" + home, "vgdIIsCmd delEXt" + home, "vgdhost reset"}},
      {"delete goes on past a failed step and fails at the end",
       "delIsapi_IIS_6.0.sh",
       {{"FAKE_FAIL", "vgdIIsCmd:delF"}},
       false,
       7,
       {"vgdIIsCmd delF" + home, "vgdIIsCmd delEXt" + home, "vgdhost reset"}},
  };
  for (const auto& c : cases) {
    for (const std::string version : {"6.0", "7.0"}) {
      std::string script = c.script;
      // Turns the 6.0 name into the version under test.
      script.replace(script.find("6.0"), 3, version);
      SCOPED_TRACE(std::string(c.what) + ": " + script);
      // The log and the unit file are reset so each run starts from the same state.
      fs::remove(dir_ / "log");
      fs::remove(dir_ / "units" / "VarnguardSer.service");
      if (c.unit_there) WriteFile(dir_ / "units" / "VarnguardSer.service", "");
      auto env = Env();
      // A case's values replace the shared ones.
      for (const auto& [name, value] : c.env) env[name] = value;
      const ProgramRun run = RunProgram({(root() / script).string()}, env, dir_ / "output");
      EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
      EXPECT_EQ(Lines(ReadFile(dir_ / "log")), c.log);
      if (c.exit_code != 0) {
        // A failed run prints the script name and the failed command in quotes, as the
        // missing-program test below shows.
        EXPECT_THAT(run.output, HasSubstr(script + ": \""));
        EXPECT_THAT(run.output, HasSubstr("failed"));
      }
    }
  }
}

// A non-empty VARNGUARD_HOME replaces the scripts' own folder as the root handed to vgdIIsCmd.
TEST_F(ScriptsTest, TheInstallRootIsTheEnvironmentsWhenSet) {
  auto env = Env();
  env["VARNGUARD_HOME"] = "/elsewhere";
  const ProgramRun run =
      RunProgram({(root() / "delIsapi_IIS_6.0.sh").string()}, env, dir_ / "output");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(ReadFile(dir_ / "log"), HasSubstr("vgdIIsCmd delF (home /elsewhere)"));
}

TEST_F(ScriptsTest, AMissingProgramFailsTheScript) {
  // Without vgdIIsCmd the shell cannot find the program and reports 127. The add script passes
  // that on as its own exit code and names the command that failed.
  fs::remove(root() / "vgdIIsCmd");
  const ProgramRun add =
      RunProgram({(root() / "addIsapi_IIS_6.0.sh").string()}, Env(), dir_ / "output");
  EXPECT_EQ(add.exit_code, 127);
  EXPECT_THAT(add.output, HasSubstr("vgdIIsCmd SetNTFS\" failed with exit code 127"));
}

}  // namespace
}  // namespace varnguard::setup
