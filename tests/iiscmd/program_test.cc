// The built vgdIIsCmd as a program: its command line, where it finds the
// metabase and the engine, what it prints and its exit codes, and two runs
// at the same time.
#include <acl/libacl.h>
#include <sys/acl.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iiscmd/messages.h"
#include "platform/metabase.h"
#include "tests/iiscmd/iiscmd_program.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using platform::Metabase;
using platform::MetabaseLock;
using platform::MetabaseObject;
using platform::MetabaseStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One service whose script map has a single entry, an empty filter load order, and one site with
// its root. Tests compare the file to this exact text to show a run left it unchanged.
constexpr char kMetabase[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
 <MBProperty>
  <IIsWebService Location="/LM/W3SVC" ScriptMaps=".php,http://127.0.0.1:9000,0" />
  <IIsFilters Location="/LM/W3SVC/Filters" FilterLoadOrder="" />
  <IIsWebServer Location="/LM/W3SVC/1" ServerBindings="127.0.0.1:8080:" />
  <IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" Path="/srv/one" />
 </MBProperty>
</configuration>
)";

// Each test gets a fresh temporary folder with this metabase and an empty install root at
// opt/varnguard, so the parent of root_ is dir_/opt.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    WriteFile(metabase_, kMetabase);
    std::filesystem::create_directories(root_);
  }

  // The environment of a run: this install root and metabase.
  EnvOverrides Env(EnvOverrides more = {}) {
    // emplace never replaces a key already present, so a value the caller passes in more wins over
    // these defaults. The tests use this to point VARNGUARD_HOME or VGDHOST_METABASE elsewhere.
    more.emplace("VARNGUARD_HOME", root_.string());
    more.emplace("VGDHOST_METABASE", metabase_.string());
    return more;
  }

  // Reads one property fresh from disk. An unreadable file returns "unreadable: " plus the error,
  // so a comparison fails showing the load error rather than a missing value. A location that does
  // not bind gives nullopt.
  std::optional<std::string> Get(const std::filesystem::path& file, std::string_view location,
                                 std::string_view property) {
    MetabaseStatus status;
    std::string error;
    auto metabase = Metabase::Load(file.string(), &status, &error);
    if (!metabase) return "unreadable: " + error;
    std::unique_ptr<MetabaseObject> node;
    if (metabase->Bind(location, &node) != MetabaseStatus::kOk) return std::nullopt;
    return node->Get(property);
  }

  TempDir dir_;
  std::filesystem::path metabase_ = dir_ / "MetaBase.xml";
  std::filesystem::path root_ = dir_ / "opt" / "varnguard";
};

// Help exits 0 with usage on standard output and nothing on standard error. It must list every
// command and option the tests below rely on.
TEST_F(ProgramTest, HelpNamesTheCommandsAndOptions) {
  const IisCmdRun run = RunIisCmd({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, StartsWith("Usage: vgdIIsCmd [options] COMMAND"));
  for (const char* word : {"addF", "delF", "addExt", "delEXt", "SetNTFS", "--metabase", "--folder",
                           "--group", "VGDHOST_METABASE", "VARNGUARD_HOME"}) {
    EXPECT_THAT(run.out, HasSubstr(word));
  }
  EXPECT_TRUE(run.err.empty());
}

TEST_F(ProgramTest, AWrongCommandPrintsMessage5InGbkAndFails) {
  // No command, an extra argument, an unknown command and an unknown single-dash option all end
  // the same way: message kCommand alone and exit code 1. The option mistakes below exit with 2
  // instead.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"addF", "now"}, {"install"}, {"-x"}}) {
    const IisCmdRun run = RunIisCmd(args, Env());
    EXPECT_EQ(run.exit_code, 1);
    // Standard error is a pipe here: the system's GBK bytes as they are.
    EXPECT_EQ(run.err, iiscmd::MessageText(iiscmd::Message::kCommand) + "\n");
    EXPECT_TRUE(run.out.empty());
  }
  // The file is byte for byte as written, so no rejected run saved anything.
  EXPECT_EQ(ReadFile(metabase_), kMetabase);
}

TEST_F(ProgramTest, TheEngineIsFoundInTheInstallRootAndTheMetabaseByOptionOrEnvironment) {
  // The install root as VARNGUARD_HOME spells it, made absolute and plain.
  const IisCmdRun run = RunIisCmd(
      {"ADDF"}, Env({{"VARNGUARD_HOME", (dir_ / "opt" / ".." / "opt" / "varnguard/").string()}}));
  // The detour through opt/.. and the trailing slash must be normalised away, because FilterPath
  // is compared exactly with root_/Varnguard.so.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/Filters/Varnguard", "FilterPath"),
            (root_ / "Varnguard.so").string());

  // --metabase names another file than VGDHOST_METABASE.
  const auto other = dir_ / "other.xml";
  WriteFile(other, kMetabase);
  // The option wins over the environment. Only other.xml gains the wildcard entry for Varnguard.so
  // with flag 4, appended as a new line after the existing entry. The file in VGDHOST_METABASE
  // keeps its single entry.
  ASSERT_EQ(RunIisCmd({"--metabase", other.string(), "addExt"}, Env()).exit_code, 0);
  EXPECT_EQ(Get(other, "/LM/W3SVC", "ScriptMaps"),
            ".php,http://127.0.0.1:9000,0\n\t\t\t*," + (root_ / "Varnguard.so").string() + ",4");
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC", "ScriptMaps"), ".php,http://127.0.0.1:9000,0");
}

// Option mistakes exit with 2 and point to --help, with the metabase unchanged. A comma in the
// install root is refused, because that path would be written into comma-separated script maps.
TEST_F(ProgramTest, MistakesInTheOptionsEndWithCode2AndChangeNothing) {
  const struct {
    std::vector<std::string> args;
    EnvOverrides env;
    const char* error;
  } cases[] = {
      {{"--metabase"}, {}, "--metabase needs a value"},
      {{"--group=", "SetNTFS"}, {}, "--group needs a value"},
      {{"--verbose", "addF"}, {}, "unknown option --verbose"},
      {{"addF"}, {{"VARNGUARD_HOME", (dir_ / "a,b").string()}}, "holds a comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const IisCmdRun run = RunIisCmd(c.args, Env(c.env));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.err, HasSubstr("vgdIIsCmd --help"));
  }
  EXPECT_EQ(ReadFile(metabase_), kMetabase);
}

// With the metabase missing, standard error names the file and the cause as well as the kFilter
// message, and the exit code is 1.
TEST_F(ProgramTest, AFailedStepNamesTheCauseAfterTheMessage) {
  const IisCmdRun run =
      RunIisCmd({"addF"}, Env({{"VGDHOST_METABASE", (dir_ / "none.xml").string()}}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err,
              HasSubstr("vgdIIsCmd: " + (dir_ / "none.xml").string() + ": cannot be read"));
  EXPECT_THAT(run.err, HasSubstr(iiscmd::MessageText(iiscmd::Message::kFilter)));
}

TEST_F(ProgramTest, ADisplayThatCannotBeOpenedFallsBackToStandardError) {
  // No X server answers on this display: the box cannot be shown, and the
  // message still reaches the user.
  const IisCmdRun run = RunIisCmd({"wrong"}, Env({{"DISPLAY", ":7919"}}));
  // The exit code stays 1 as for any wrong command; the failed display does not change the
  // outcome.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr(iiscmd::MessageText(iiscmd::Message::kCommand)));
}

TEST_F(ProgramTest, SetNtfsUsesTheFolderThatHoldsTheInstallRootUnlessTold) {
  // Reads the folder's access ACL as text with numeric IDs and looks for an execute-only entry for
  // group 4242. A folder whose ACL cannot be read counts as having no entry.
  const auto has_entry = [](const std::filesystem::path& folder) {
    acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return false;
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    const bool found = std::string(text).find("group:4242:--x") != std::string::npos;
    acl_free(text);
    acl_free(acl);
    return found;
  };
  // Without --folder the grant goes on the parent of the install root, dir_/opt, and not on the
  // root itself. The command name matches in any letter case.
  ASSERT_EQ(RunIisCmd({"--group", "4242", "setntfs"}, Env()).exit_code, 0);
  EXPECT_TRUE(has_entry(dir_ / "opt"));
  EXPECT_FALSE(has_entry(root_));

  const auto other = dir_ / "elsewhere";
  std::filesystem::create_directories(other);
  // The --name=value forms work as well as the two-word forms.
  const IisCmdRun run = RunIisCmd({"--folder=" + other.string(), "--group=4242", "SETNTFS"}, Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_entry(other));
}

TEST_F(ProgramTest, TwoWritersAtOnceLoseNothing) {
  // This test holds the writers' lock, as another run of the tool would;
  // the program waits for it, then works from the file as the holder left it.
  MetabaseLock held;
  std::string error;
  ASSERT_EQ(MetabaseLock::Acquire(metabase_.string(), std::chrono::milliseconds(0), &held, &error),
            MetabaseStatus::kOk)
      << error;
  // Started while the lock is held. After 300 ms it must still be running with the file untouched,
  // so it waits instead of failing or writing.
  IisCmdProcess waiting({"addF"}, Env());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(waiting.Running());
  EXPECT_EQ(ReadFile(metabase_), kMetabase);

  // While holding the lock, the test adds site 2 and its root, and each SetInfo saves the whole
  // file. The waiting program must work from this new content, not a copy read before it waited.
  MetabaseStatus status;
  auto metabase = Metabase::Load(metabase_.string(), &status, &error);
  ASSERT_NE(metabase, nullptr) << error;
  std::unique_ptr<MetabaseObject> site;
  ASSERT_EQ(metabase->Create("/LM/W3SVC", "IIsWebServer", "2", &site), MetabaseStatus::kOk);
  site->Put("ServerBindings", "127.0.0.1:8081:");
  ASSERT_EQ(site->SetInfo(), MetabaseStatus::kOk);
  std::unique_ptr<MetabaseObject> root;
  ASSERT_EQ(metabase->Create("/LM/W3SVC/2", "IIsWebVirtualDir", "ROOT", &root),
            MetabaseStatus::kOk);
  root->Put("Path", "/srv/two");
  ASSERT_EQ(root->SetInfo(), MetabaseStatus::kOk);
  // Releasing lets the waiting run take the lock and finish.
  held.Release();

  const IisCmdRun run = waiting.Finish();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The test's site and the program's filter are both present, so neither writer undid the other.
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/2", "ServerBindings"), "127.0.0.1:8081:");
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/Filters", "FilterLoadOrder"), "Varnguard");

  // Several runs at once, each changing its own part of the file.
  std::vector<std::unique_ptr<IisCmdProcess>> runs;
  // Six processes at once, three addExt and three delF, on the file where the filter is
  // registered. Each save rewrites the whole file, so a run that worked from a stale copy would
  // drop another run's change.
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<IisCmdProcess>(std::vector<std::string>{"addExt"}, Env()));
    runs.push_back(std::make_unique<IisCmdProcess>(std::vector<std::string>{"delF"}, Env()));
  }
  for (auto& process : runs) EXPECT_EQ(process->Finish().exit_code, 0);
  // delF emptied the load order. The wildcard entry appears once despite three addExt runs, and
  // site 2 added earlier is still there.
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/Filters", "FilterLoadOrder"), "");
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/1/ROOT", "ScriptMaps"),
            ".php,http://127.0.0.1:9000,0\n\t\t\t*," + (root_ / "Varnguard.so").string() + ",4");
  EXPECT_EQ(Get(metabase_, "/LM/W3SVC/2", "ServerBindings"), "127.0.0.1:8081:");
}

}  // namespace
}  // namespace varnguard::testing
