// Loading: rule files, page texts and the start-up routine.
#include <functional>

#include <gtest/gtest.h>

#include "engine/core/format_time.h"
#include "engine/core/log_files.h"
#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture adds nothing to EngineTest. ReadConfigFile is called directly with each list's
// numeric file type.
class ConfigFilesTest : public EngineTest {};

TEST_F(ConfigFilesTest, RuleLinesLoseSpacesAndShortOrCommentedLinesAreDropped) {
  // Every space, the two-byte full-width one included, is removed before any other test. So "  ;a"
  // becomes ";a" and is dropped as a comment. What remains must be at least two bytes long.
  // Duplicates go, while order and letter case are kept. Tabs are not spaces and stay.
  WriteFile(root_ / "keysql.txt",
            " select  from \r\n"  // spaces go wherever they stand
            "x\r\n"               // one byte: dropped
            "ab\r\n"              // two bytes stay
            "  ;a\r\n"            // spaces go first, then the ";" test
            ";comment\r\n"
            "\r\n"
            "\xA1\xA1union\xA1\xA1select\n"  // full-width spaces too
            "GET\nget\nGET\n"                // case counts; duplicates go
            "tab\there\n"
            "last line without end");
  // Type 4 is the type whose entries go into arrKeySql.
  engine().ReadConfigFile(root_ / "keysql.txt", 4);
  EXPECT_THAT(engine().lists().arrKeySql, ElementsAre("selectfrom", "ab", "unionselect", "GET",
                                                      "get", "tab\there", "lastlinewithoutend"));
  // Dropped lines are not errors, so they raise no event.
  EXPECT_TRUE(env_.events().empty());
}

TEST_F(ConfigFilesTest, EachFileTypeFillsItsOwnList) {
  // kRuleFiles pairs each file name with its type. Each file's only entry is its own name, so a
  // list holding the wrong name shows a swapped type.
  for (const RuleFile& file : kRuleFiles) {
    WriteFile(root_ / file.name, std::string(file.name) + "\n");
    engine().ReadConfigFile(root_ / file.name, file.file_type);
  }
  const RuleLists& l = engine().lists();
  EXPECT_THAT(l.arrKeySql, ElementsAre("keysql.txt"));
  EXPECT_THAT(l.arrScriptName, ElementsAre("ScriptName.txt"));
  EXPECT_THAT(l.arrBlockIp, ElementsAre("BlockIp.txt"));
  EXPECT_THAT(l.arrKeyFilePath, ElementsAre("keyfilepath.txt"));
  EXPECT_THAT(l.arrGetDna, ElementsAre("getdna.txt"));
  EXPECT_THAT(l.arrGetKeyb, ElementsAre("getkeyb.txt"));
  EXPECT_THAT(l.arrGetKeyc, ElementsAre("getkeyc.txt"));
  EXPECT_THAT(l.arrPostDna, ElementsAre("postdna.txt"));
  EXPECT_THAT(l.arrPostKeyb, ElementsAre("postkeyb.txt"));
  EXPECT_THAT(l.arrPostKeyc, ElementsAre("postkeyc.txt"));
  EXPECT_THAT(l.arrPostIp, ElementsAre("postip.txt"));
  EXPECT_THAT(l.arrPageDn, ElementsAre("pagedn.txt"));
  EXPECT_THAT(l.arrPageScript, ElementsAre("pagescript.txt"));
}

TEST_F(ConfigFilesTest, UnknownFileTypeIsReportedAtTheFirstEntryAndStoresNothing) {
  // Type 99 matches no list. "a" is too short and ";skipped" is a comment, so "entry" is the first
  // line to survive; it raises error event 60001 with the path, and neither it nor "more" is
  // stored or reported.
  WriteFile(root_ / "x.txt", "a\n;skipped\nentry\nmore\n");
  engine().ReadConfigFile(root_ / "x.txt", 99);
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 60001u);
  EXPECT_EQ(events[0].type, platform::EventType::kError);
  EXPECT_THAT(events[0].texts, ElementsAre("Varnguard - ReadConfigFile - intfileytpe Err",
                                           (root_ / "x.txt").string(), ""));

  // Every line here is dropped before the type matters, so no event is raised.
  WriteFile(root_ / "y.txt", "a\n;only comments\n");  // nothing survives: no report
  engine().ReadConfigFile(root_ / "y.txt", 99);
  EXPECT_EQ(env_.events().size(), 1u);
}

TEST_F(ConfigFilesTest, MissingFileIsReportedWithItsCause) {
  // A missing file gives one event carrying the cause number and nopentime 0, with no sleep: only
  // a file held by another program is retried.
  engine().ReadConfigFile(root_ / "keysql.txt", 4);
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].texts, ElementsAre("Varnguard - ReadConfigFile() Err",
                                           "m_cause = 2,m_strFileName = " +
                                               (root_ / "keysql.txt").string() + ",nopentime = 0",
                                           ""));
  EXPECT_TRUE(engine().lists().arrKeySql.empty());
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(ConfigFilesTest, FileHeldByAnotherProgramIsRetriedThenSkipped) {
  WriteFile(root_ / "BlockIp.txt", "10.0.0.1\n");
  FileHolder holder(root_ / "BlockIp.txt");
  engine().ReadConfigFile(root_ / "BlockIp.txt", 6);

  // Each failed open is followed by a sleep of 100 before the next try. After 51 attempts the file
  // is skipped with one event, and the list stays empty.
  EXPECT_EQ(env_.sleeps(), std::vector<int>(50, 100));  // 51 attempts, 50 waits
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(
      events[0].texts,
      ElementsAre(
          "Varnguard - ReadConfigFile() Err", "CFileException::sharingViolation > 50",
          "m_cause = 11,m_strFileName = " + (root_ / "BlockIp.txt").string() + ",nopentime = 51"));
  EXPECT_TRUE(engine().lists().arrBlockIp.empty());
}

TEST_F(ConfigFilesTest, PageTextGetsCrLfLineEndsAndReportsStartAndSuccess) {
  // Lines ending in LF or CRLF all come back ending in CRLF, a last line without an end gets one,
  // and an information event is recorded before and after the read.
  WriteFile(root_ / "pagetop.txt", "<div>top</div>\nsecond\r\nlast");
  EXPECT_EQ(engine().vgdReadTxtFile(root_ / "pagetop.txt"), "<div>top</div>\r\nsecond\r\nlast\r\n");
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, platform::EventType::kInformation);
  EXPECT_THAT(events[0].texts,
              ElementsAre("Varnguard - vgdReadTxtFile()...", (root_ / "pagetop.txt").string(), ""));
  EXPECT_THAT(events[1].texts,
              ElementsAre("Varnguard - vgdReadTxtFile() OK", (root_ / "pagetop.txt").string(), ""));

  WriteFile(root_ / "empty.txt", "");
  // An empty file gives an empty string, not a lone CRLF.
  EXPECT_EQ(engine().vgdReadTxtFile(root_ / "empty.txt"), "");
}

TEST_F(ConfigFilesTest, UnreadablePageTextIsErr) {
  // A failed read returns the text "err", which becomes the page text itself, plus one error event
  // with the cause and the path.
  EXPECT_EQ(engine().vgdReadTxtFile(root_ / "pagetop.txt"), "err");
  const auto failures = env_.EventsStartingWith("Varnguard - vgdReadTxtFile() Err");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].type, platform::EventType::kError);
  EXPECT_EQ(failures[0].texts[1],
            "m_cause = 2,m_strFileName = " + (root_ / "pagetop.txt").string() + ",nopentime = 0");

  WriteFile(root_ / "pagedown.txt", "x");
  FileHolder holder(root_ / "pagedown.txt");
  // A held file goes through the same retries and ends with the sharing-violation text as the
  // event's second string.
  EXPECT_EQ(engine().vgdReadTxtFile(root_ / "pagedown.txt"), "err");
  EXPECT_EQ(env_.EventsStartingWith("Varnguard - vgdReadTxtFile() Err").back().texts[1],
            "CFileException::sharingViolation > 50");
}

// The start-up routine, as the library runs it twice while it loads.
class LoadSettingsTest : public EngineTest {
 protected:
  // Writes three rule files, one page text and an ini; the other rule files and pagedown.txt stay
  // missing. scriptname.txt is written in lower case while the list file is ScriptName.txt, so the
  // load must find rule files in any letter case.
  void WriteInstallRoot() {
    WriteFile(root_ / "keysql.txt", "*select*\n*union*\n");
    WriteFile(root_ / "scriptname.txt", ".asp\n.php\n");  // other letter case than the list
    WriteFile(root_ / "getkeyc.txt", "casino\n");
    WriteFile(root_ / "pagetop.txt", "TOP");
    WriteFile(root_ / "Varnguard.ini", "[varnguard]\nblocksql=0\nreqmetset=GET$POST\n");
  }
};

TEST_F(LoadSettingsTest, ReadsEverythingAndTheSecondRunAddsNothing) {
  WriteInstallRoot();
  env_.now = time(nullptr);  // the load also deletes logs by their real age
  // The second run must leave every list as the first run left it, without doubled entries.
  engine().vgdLoadSettings();
  engine().vgdLoadSettings();

  const RuleLists& l = engine().lists();
  EXPECT_THAT(l.arrKeySql, ElementsAre("*select*", "*union*"));
  EXPECT_THAT(l.arrScriptName, ElementsAre(".asp", ".php"));
  EXPECT_THAT(l.arrGetKeyc, ElementsAre("casino"));
  EXPECT_EQ(l.strPageTop, "TOP\r\n");
  EXPECT_EQ(l.strPageDown, "err");
  EXPECT_EQ(engine().settings().blocksql, 0);
  EXPECT_EQ(engine().settings().reqmetset, "GET$POST");
  // The lists are compiled for the hooks; changing them drops that.
  EXPECT_TRUE(engine().matchers().keysql.compiled());
  EXPECT_EQ(engine().matchers().keysql.compiled_entries(), 2u);
  EXPECT_TRUE(engine().matchers().script_name.compiled());
  // An upper-case URL checked against lower-case rules still gives the same 0 from First.
  EXPECT_EQ(engine().matchers().keysql.First("/A.asp?x=SELECT"), 0u);
  engine().mutable_lists().arrKeySql = {"*drop*"};
  // Writing through mutable_lists drops the compiled form, and CompileLists must run again before
  // it is back.
  EXPECT_FALSE(engine().matchers().keysql.compiled());
  EXPECT_EQ(engine().matchers().keysql.First("/a.asp?drop"), 0u);
  engine().CompileLists();
  EXPECT_TRUE(engine().matchers().keysql.compiled());

  // Each run writes one "<br>" entry; the first also starts the file.
  const std::string log = ReadFile(LogFile(AttackLogFileName(env_.now)));
  EXPECT_EQ(log.find("<html>"), 0u);
  // Both runs see the same clock, so the two separator entries are identical and follow the head,
  // which is written once at the very start.
  const std::string entry = vgdFormatTime("%Y-%m-%d %H:%M:%S - ", env_.now) + "<br><br>\r\n";
  const std::size_t first = log.find(entry);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.substr(first), entry + entry);
  // Missing rule files are reported once per run, not retried.
  EXPECT_EQ(env_.EventsStartingWith("Varnguard - ReadConfigFile() Err").size(), 2u * 10u);
}

TEST_F(LoadSettingsTest, CreatesAMissingLogFolderAndWaitsForIt) {
  env_.now = time(nullptr);
  std::filesystem::remove_all(root_ / "log");
  engine().vgdLoadSettings();
  // The load creates the missing folder and sleeps 2000 once; the second load finds the folder and
  // does not sleep.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "log"));
  EXPECT_EQ(env_.sleeps(), std::vector<int>{2000});
  EXPECT_FALSE(engine().load_failed());

  engine().vgdLoadSettings();  // the folder exists: no wait
  EXPECT_EQ(env_.sleeps().size(), 1u);
}

// An engine without its install root would serve every request unchecked:
// it creates nothing, writes nothing and fails its load, naming the folder.
TEST_F(LoadSettingsTest, AMissingInstallRootFailsTheLoadAndIsNotCreated) {
  // Each case builds its own Engine on a root under a fresh parent, so the fixture's engine and
  // root_ are left alone.
  TempDir parent;
  const struct {
    const char* name;
    std::filesystem::path root;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"missing", parent / "varnguard", [] {}, " does not exist"},
      {"a file", parent / "file", [&] { WriteFile(parent / "file", "x"); }, " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::size_t events_before = env_.EventsStartingWith("Varnguard - vgdLoadSettings").size();
    Engine engine(c.root, &env_);
    engine.vgdLoadSettings();
    engine.vgdLoadSettings();
    EXPECT_TRUE(engine.load_failed());
    // Both runs fail the same way, but the problem is recorded only once.
    ASSERT_EQ(engine.load_problems().size(), 1u);  // once for both runs
    EXPECT_EQ(engine.LoadReport(), "error: the install root " + c.root.string() + c.message +
                                       " (VARNGUARD_HOME names another; the package installs "
                                       "/opt/varnguard)\n");
    // The missing root is not created, not even as a place for the log folder, and nothing is
    // waited for.
    EXPECT_FALSE(std::filesystem::is_directory(c.root));
    EXPECT_TRUE(env_.sleeps().empty());
    // One event-log entry per run.
    EXPECT_EQ(env_.EventsStartingWith("Varnguard - vgdLoadSettings").size(), events_before + 2);
  }
}

// Only an ini that exists but cannot be read fails the load. Missing lists and page texts give
// warnings naming the fallback: an empty list or the text "err".
TEST_F(LoadSettingsTest, ReportsWhatItCouldNotReadAndFailsOnlyOnUnreadableSettings) {
  WriteInstallRoot();
  env_.now = time(nullptr);
  // Lists and page texts that are missing leave the engine working: warned.
  engine().vgdLoadSettings();
  EXPECT_FALSE(engine().load_failed());
  const std::string report = engine().LoadReport();
  EXPECT_THAT(report, HasSubstr("warning: " + (root_ / "BlockIp.txt").string() +
                                " cannot be read (missing): its list is empty\n"));
  EXPECT_THAT(report, HasSubstr("warning: " + (root_ / "pagedown.txt").string() +
                                " cannot be read (missing): its text is \"err\"\n"));
  // Files that were read are not named in the report.
  EXPECT_THAT(report, Not(HasSubstr("keysql.txt")));
  EXPECT_THAT(report, Not(HasSubstr("Varnguard.ini")));
  EXPECT_THAT(report, Not(HasSubstr("error:")));

  // A missing ini gives the defaults, as it always has, and is warned of.
  std::filesystem::remove(root_ / "Varnguard.ini");
  RestartEngine();
  engine().vgdLoadSettings();
  EXPECT_FALSE(engine().load_failed());
  // Without the ini, blocksql falls back to 1, where the ini had set 0.
  EXPECT_EQ(engine().settings().blocksql, 1);
  EXPECT_THAT(engine().LoadReport(), HasSubstr("warning: " + (root_ / "Varnguard.ini").string() +
                                               " is missing: every setting has its default\n"));

  // One that is there but cannot be read stops the load: its switches
  // cannot be guessed.
  std::filesystem::create_directory(root_ / "Varnguard.ini");
  RestartEngine();
  engine().vgdLoadSettings();
  EXPECT_TRUE(engine().load_failed());
  // A directory at the ini's path makes the read fail, and the report carries the system's
  // message.
  EXPECT_THAT(engine().LoadReport(), HasSubstr("error: " + (root_ / "Varnguard.ini").string() +
                                               " cannot be read: Is a directory\n"));
}

TEST_F(LoadSettingsTest, ACheckOnlyLoadReadsEverythingAndWritesNothing) {
  WriteInstallRoot();
  // autodellogfile 0 would delete the old log and writedebuginfo 1 would write a debug log, so
  // what is in the folder afterwards shows whether anything wrote.
  WriteFile(root_ / "Varnguard.ini",
            "[varnguard]\nblocksql=0\nwritedebuginfo=1\nautodellogfile=0\n");
  WriteFile(LogFile("2001-01-01-00-00.html"), "old");
  env_.now = time(nullptr);
  engine().set_check_only(true);
  engine().vgdLoadSettings();
  EXPECT_EQ(engine().settings().blocksql, 0);
  EXPECT_THAT(engine().lists().arrKeySql, ElementsAre("*select*", "*union*"));
  engine().vgdwritedebuglog("a debug line");
  // The old log stays and nothing new is written.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "log")) {
    names.push_back(entry.path().filename().string());
  }
  // Neither the age deletion, nor the separator entry, nor the debug line left a trace; only the
  // old file is there.
  EXPECT_THAT(names, ElementsAre("2001-01-01-00-00.html"));

  // Nor is a missing log folder made.
  std::filesystem::remove_all(root_ / "log");
  RestartEngine();
  engine().set_check_only(true);
  engine().vgdLoadSettings();
  // In check-only mode a missing log folder is neither created nor waited for, and its absence
  // does not fail the load.
  EXPECT_FALSE(std::filesystem::exists(root_ / "log"));
  EXPECT_TRUE(env_.sleeps().empty());
  EXPECT_FALSE(engine().load_failed());
}

TEST_F(LoadSettingsTest, ReadsTheLogFolderInAnyLetterCase) {
  std::filesystem::remove_all(root_ / "log");
  std::filesystem::create_directories(root_ / "Log");
  env_.now = time(nullptr);
  RestartEngine();
  // A folder named Log serves as the log folder. No lower-case log folder is made, there is no
  // wait, and the attack log goes into Log.
  engine().vgdLoadSettings();
  EXPECT_TRUE(env_.sleeps().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "log"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "Log" / AttackLogFileName(env_.now)));
}

TEST_F(LoadSettingsTest, DeletesOldLogsBeforeWritingTheSeparator) {
  // With autodellogfile 0 the old attack log is gone after the load while the current slot's file
  // exists, so deletion ran before the separator was written. The debug log is not subject to age
  // deletion.
  WriteFile(root_ / "Varnguard.ini", "[varnguard]\nautodellogfile=0\n");
  WriteFile(LogFile("2001-01-01-00-00.html"), "old");
  WriteFile(LogFile("_DEBUG_2001-01-01-00-00.txt"), "debug");
  env_.now = time(nullptr);
  engine().vgdLoadSettings();
  EXPECT_FALSE(std::filesystem::exists(LogFile("2001-01-01-00-00.html")));
  EXPECT_TRUE(std::filesystem::exists(LogFile("_DEBUG_2001-01-01-00-00.txt")));
  EXPECT_TRUE(std::filesystem::exists(LogFile(AttackLogFileName(env_.now))));
}

}  // namespace
}  // namespace varnguard::testing
