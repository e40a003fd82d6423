/*
 * Tests the engine's attack log, one HTML file per ten-minute slot in the log folder, along with
 * the helpers that escape and shorten request lines, the size cap on the log folder and the
 * deletion of old logs by age. Each test sets the fake clock env_.now, drives the engine through
 * EngineTest, and then reads the result back from files under root_/log and from the events
 * recorded in env_. Only the first vgdwritelog into a new file writes the HTML head and a table of
 * the current rule lists; later entries append one timestamped line each. A failed write loses its
 * entry and leaves event 50001, and the call still returns.
 */
#include "engine/core/attack_log.h"

#include "common/build_config.h"
#include "engine/core/html.h"
#include "engine/core/log_files.h"
#include "platform/exclusive_file.h"
#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture adds nothing to EngineTest, which supplies the engine, its root_ folder and the fake
// environment env_.
class AttackLogTest : public EngineTest {};

// Builds one table row in the exact layout of the log head. Label and end indents differ from row
// to row (one tab or two), and value_open is "<td>" for one-line lists or "<td><br>" for lists
// written one item per line. Each value cell ends with &nbsp;, so the expected text can match the
// file byte for byte, CRLF endings included.
std::string Row(const std::string& label_indent, const std::string& label,
                const std::string& value_open, const std::string& values,
                const std::string& end_indent) {
  return "\t<tr>\r\n" + label_indent + "<td width='138' align='right'>" + label + "</td>\r\n" +
         "\t\t" + value_open + values + "&nbsp;</td>\r\n" + end_indent + "</tr>\r\n";
}

TEST_F(AttackLogTest, FirstEntryStartsTheFileWithHeadTitleAndTable) {
  // Every list the table shows is filled, so every row has content; the Row calls below follow the
  // order the table must have.
  RuleLists& l = engine().mutable_lists();
  l.arrScriptName = {".asp", ".php"};
  l.arrGetKeyb = {"kb"};
  l.arrGetKeyc = {"kc1", "kc2"};
  l.arrGetDna = {"www.a.com"};
  l.arrPostKeyb = {"pb"};
  l.arrPostKeyc = {"pc"};
  l.arrPostDna = {"post.a.com"};
  l.arrBlockIp = {"10.*"};
  l.arrKeySql = {"*select*", "*union*"};
  l.arrKeyFilePath = {"*.mdb"};
  // The remembered URL contains markup, so the dynamic-URL row must show it HTML-escaped and
  // followed by its matched rule in brackets.
  engine().RememberTempUrl("www.a.com/x.asp?id=<script>", "*select*", "OnUrlMap");

  // Both entries fall in the same slot, so the file is named for 14:40, the head is written once,
  // and both lines follow the table in order.
  env_.now = UtcTime(2008, 4, 29, 14, 40, 0);
  engine().vgdwritelog("---");
  env_.now = UtcTime(2008, 4, 29, 14, 49, 59);
  engine().vgdwritelog("本次拦截URL语句：*select*");

  const std::string web(build::kVendorWebAddress);
  // One-line lists end every item with " / ", the last one included. The URL/SQL, file-path and
  // remembered-URL rows start with <br> and put one item on each line.
  const std::string expected =
      "<html>\r\n<head>\r\n"
      "<meta http-equiv=\"Content-Language\" content=\"zh-cn\">\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\r\n"
      "<title>服务器日志</title>\r\n" +
      StyleBlock(9) +
      "<base target=\"_blank\">\r\n</head>\r\n<body>\r\n"
      "<p align='center'><font size = '3'>OrlentaIIS防火墙系统&nbsp;&nbsp;&nbsp;"
      "<a target='_blank' href='http://" +
      web + "'>" + web +
      "</a></font></p>\r\n"
      "<br><br>\r\n"
      "<table border='1' width='100%' id='table1' bordercolorlight='#C0C0C0' "
      "bordercolordark='#FFFFFF'>\r\n" +
      Row("\t\t", "查询脚本：", "<td>", ".asp / .php / ", "\t\t") +
      Row("\t\t", "HTTP动作：", "<td>", "只允许 GET$POST$HEAD", "\t\t") +
      Row("\t\t", "HTTP GET 记录关键字：", "<td>", "kb / ", "\t\t") +
      Row("\t", "HTTP GET 拦截关键字：", "<td>", "kc1 / kc2 / ", "\t") +
      Row("\t", "HTTP GET 域名白名单：", "<td>", "www.a.com / ", "\t") +
      Row("\t\t", "HTTP POST 记录关键字：", "<td>", "pb / ", "\t\t") +
      Row("\t", "HTTP POST 拦截关键字：", "<td>", "pc / ", "\t") +
      Row("\t", "HTTP POST 域名白名单：", "<td>", "post.a.com / ", "\t") +
      Row("\t", "IP地址黑名单：", "<td>", "10.* / ", "\t") +
      Row("\t", "URL / SQL语句：", "<td><br>", "*select*<br>\r\n*union*<br>\r\n", "\t") +
      Row("\t", "文件目录语句：", "<td><br>", "*.mdb<br>\r\n", "\t") +
      Row("\t", "当前动态拦截URL：", "<td><br>",
          "www.a.com/x.asp?id=&lt;script&gt; (*select*)<br>\r\n", "\t") +
      "</table>\r\n<br>\r\n"
      "2008-04-29 14:40:00 - ---<br>\r\n"
      "2008-04-29 14:49:59 - 本次拦截URL语句：*select*<br>\r\n";
  EXPECT_EQ(ReadFile(LogFile("2008-04-29-14-40.html")), expected);
}

TEST_F(AttackLogTest, EmptyListsLeaveOnlyTheSpaceAndMethodsCanBeUnrestricted) {
  // With chkreqmet at 0 the method row holds the unrestricted text instead of the reqmetset value.
  // The lists here are empty, so each value cell holds only its &nbsp;.
  engine().mutable_settings().chkreqmet = 0;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  // A CRLF inside the message is written as is, and the entry gets only the trailing <br>\r\n;
  // 14:37:05 selects the file named for 14:30.
  engine().vgdwritelog("line one\r\nline two");
  const std::string log = ReadFile(LogFile("2008-04-29-14-30.html"));
  EXPECT_THAT(log, HasSubstr("\t\t<td>未限制HTTP动作&nbsp;</td>\r\n"));
  EXPECT_THAT(log, HasSubstr("查询脚本：</td>\r\n\t\t<td>&nbsp;</td>"));
  EXPECT_THAT(log, HasSubstr("当前动态拦截URL：</td>\r\n\t\t<td><br>&nbsp;</td>"));
  EXPECT_THAT(log, HasSubstr("2008-04-29 14:37:05 - line one\r\nline two<br>\r\n"));
}

TEST_F(AttackLogTest, OnlyANewFileGetsTheTable) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  // The slot's file already exists, so the entry is appended with no head or table. The message
  // "<br>" is not escaped and is followed by the entry's own <br>.
  WriteFile(LogFile("2008-04-29-14-30.html"), "existing\r\n");
  engine().vgdwritelog("<br>");
  EXPECT_EQ(ReadFile(LogFile("2008-04-29-14-30.html")),
            "existing\r\n2008-04-29 14:37:05 - <br><br>\r\n");
}

TEST_F(AttackLogTest, FileHeldByAnotherProgramLosesTheEntryWithOneEvent) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  // While FileHolder keeps the slot's file open, the write fails and the entry is lost; the only
  // trace is one event.
  FileHolder holder(LogFile("2008-04-29-14-30.html"));
  engine().vgdwritelog("---");
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 50001u);
  EXPECT_THAT(events[0].texts, ElementsAre("vgdwritelog catch err", "", ""));
}

TEST_F(AttackLogTest, MissingLogFolderIsReportedNotFatal) {
  // Without the log folder the write fails and is reported once, and the test goes on running.
  std::filesystem::remove_all(root_ / "log");
  engine().vgdwritelog("---");
  EXPECT_EQ(env_.EventsStartingWith("vgdwritelog catch err").size(), 1u);
}

TEST(AttackLogRequestLineTest, EscapesTheRequestAndKeepsTheQuestionMark) {
  // Every caller-supplied part is HTML-escaped, quotes and apostrophes included. The "?" between
  // path and query is written even when the query is empty, and the same text serves as href and
  // as link text.
  EXPECT_EQ(AttackLogRequestLine(kOpenBlocked, "1.2.3.4", "5.6.7.8", "www.a.com", "/a.asp", ""),
            "[已拦截] From [1.2.3.4] To [5.6.7.8] <a target='_blank' "
            "href='http://www.a.com/a.asp?'>http://www.a.com/a.asp?</a>");
  EXPECT_EQ(
      AttackLogRequestLine(kOpenSqlLogged, "<c>", "s&", "h\"", "/p'", "q=<script>"),
      "[已记录] URL / SQL From [&lt;c&gt;] To [s&amp;] <a target='_blank' "
      "href='http://h&quot;/p&#39;?q=&lt;script&gt;'>http://h&quot;/p&#39;?q=&lt;script&gt;</a>");
}

// The cut keeps whole references only, so no partial "&#3" is left. The href carries no mark, the
// link text ends in "...", and after </a> comes the size of the unescaped text: 8 bytes of
// "h/a.asp?" plus 960 gives 968.
TEST(AttackLogRequestLineTest, LongRequestTextsAreCutAndMarked) {
  // 960 quotes: each is written as a five-byte reference, twice per line.
  const std::string query(960, '\'');
  const std::string line =
      AttackLogRequestLine(kOpenBlocked, "1.2.3.4", "5.6.7.8", "h", "/a.asp", query);
  // Each of the two copies stays within kMaxLoggedText, and the fixed text adds less than 200
  // bytes.
  EXPECT_LT(line.size(), 2 * kMaxLoggedText + 200);
  // The escaped text, including the 8-byte "h/a.asp?" prefix, is cut to kMaxLoggedText bytes. Only
  // whole five-byte references fit, so with a limit of 1000 the link would keep (1000 - 8) / 5 =
  // 198 quotes.
  const std::size_t kept = (kMaxLoggedText - std::string("h/a.asp?").size()) / 5;
  std::string target = "h/a.asp?";
  for (std::size_t i = 0; i < kept; ++i) target += "&#39;";
  EXPECT_EQ(line, "[已拦截] From [1.2.3.4] To [5.6.7.8] <a target='_blank' href='http://" + target +
                      "'>http://" + target + "...</a> [cut, " + std::to_string(8 + query.size()) +
                      " bytes]");

  // A short text is written whole, without a mark.
  EXPECT_EQ(LoggedText("/srv/www/a<b>.asp"), "/srv/www/a&lt;b&gt;.asp");
  // A double-byte character is never split by the cut.
  const std::string gbk = std::string(kMaxLoggedText - 1, 'a') + "\xD6\xD0";
  // The limit falls between the two bytes of the pair at the end, so both bytes are dropped: only
  // the kMaxLoggedText - 1 plain bytes stay, and the mark counts the input's full size.
  EXPECT_EQ(LoggedText(gbk), std::string(kMaxLoggedText - 1, 'a') + "... [cut, " +
                                 std::to_string(gbk.size()) + " bytes]");
}

TEST_F(AttackLogTest, TheTableShowsTheNewestBlockedUrlsAndTheirNumber) {
  // 150 short URLs plus one long one make 151 remembered. The table shows that count and only the
  // newest 100, which are ids 51 to 149 and then the long URL.
  for (int i = 0; i < 150; ++i) {
    engine().RememberTempUrl("h/a.asp?id=" + std::to_string(i), "k", "OnUrlMap");
  }
  // Each "<" escapes to four bytes, so this URL is cut; its mark counts the unescaped 8 + 3000 =
  // 3008 bytes.
  engine().RememberTempUrl("h/b.asp?" + std::string(3000, '<'), "k", "OnUrlMap");
  engine().vgdwritelog("x");
  // AttackLogFileName turns the clock into the slot's file name, the same name vgdwritelog used.
  const std::string log = ReadFile(LogFile(AttackLogFileName(env_.now)));
  EXPECT_THAT(log, HasSubstr("当前动态拦截URL：</td>\r\n\t\t<td><br>动态拦截URL共 151 "
                             "条，以下为最新的 100 条：<br>\r\n"
                             "h/a.asp?id=51 (k)<br>\r\n"));
  // The space after 50 limits the match to the entry for id 50, which falls outside the newest
  // 100.
  EXPECT_THAT(log, Not(HasSubstr("h/a.asp?id=50 ")));
  EXPECT_THAT(log, HasSubstr("h/a.asp?id=149 (k)<br>\r\n"));
  EXPECT_THAT(log, HasSubstr("... [cut, 3008 bytes] (k)<br>\r\n"));
  // The cut and the limit of 100 keep the file small even with a 3000-byte URL in the list.
  EXPECT_LT(log.size(), 20000u);
}

TEST_F(AttackLogTest, ALinkPlantedAtTheLogNameIsNotWrittenThrough) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  WriteFile(root_ / "elsewhere.txt", "untouched");
  // A symlink planted at the slot's file name is not followed: its target stays as it was, and the
  // write counts as a failed entry.
  std::filesystem::create_symlink(root_ / "elsewhere.txt", LogFile("2008-04-29-14-30.html"));
  engine().vgdwritelog("---");
  EXPECT_EQ(ReadFile(root_ / "elsewhere.txt"), "untouched");
  EXPECT_EQ(env_.EventsStartingWith("vgdwritelog catch err").size(), 1u);
}

class LogFolderCapTest : public EngineTest {
 protected:
  LogFolderCapTest() {
    // logfoldermax is counted in megabytes.
    engine().mutable_settings().logfoldermax = 1;  // one megabyte
    // The test clock is years before the files' real creation: keep the age
    // limit out of the way.
    engine().mutable_settings().autodellogfile = -1;
    // Both settings are changed before ApplySettings, so the engine starts the test with them in
    // force.
    engine().ApplySettings();
  }
  // Adds up the sizes of every file KindOfLogFile classes as anything but kOther. Files such as
  // notes.html are left out here, just as the cap leaves them out.
  std::uint64_t EngineLogBytes() {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "log")) {
      if (KindOfLogFile(entry.path().filename().string()) != LogFileKind::kOther) {
        total += entry.file_size();
      }
    }
    return total;
  }
  bool Exists(const char* name) { return std::filesystem::exists(LogFile(name)); }
};

TEST_F(LogFolderCapTest, TheOldestLogsGoFirstAndOnlyTheEnginesOwn) {
  // The folder starts with 1.5 MB of engine logs plus a foreign 1 MB file. To make room for the
  // new entry the oldest engine files go first: the 13:10 attack log, which leaves exactly 1 MB,
  // and then the 13:20 debug log, which goes before the attack log of the same slot.
  const std::string half_mb(512 * 1024, 'x');
  WriteFile(LogFile("2008-04-29-13-10.html"), half_mb);
  WriteFile(LogFile("_DEBUG_2008-04-29-13-20.txt"), half_mb);
  WriteFile(LogFile("2008-04-29-13-20.html"), half_mb);
  WriteFile(LogFile("notes.html"),
            half_mb + half_mb);  // not the engine's: neither counted nor deleted
  // Turned on here so that vgdwritedebuglog below writes a file.
  engine().mutable_settings().writedebuginfo = 1;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);

  engine().vgdwritelog("entry");
  EXPECT_FALSE(Exists("2008-04-29-13-10.html"));
  EXPECT_FALSE(Exists("_DEBUG_2008-04-29-13-20.txt"));  // the debug log before its attack log
  EXPECT_TRUE(Exists("2008-04-29-13-20.html"));
  EXPECT_TRUE(Exists("notes.html"));
  EXPECT_THAT(ReadFile(LogFile("2008-04-29-14-30.html")), HasSubstr("entry"));

  // Debug logs obey the same cap.
  engine().vgdwritedebuglog(std::string(600 * 1024, 'd'));
  EXPECT_FALSE(Exists("2008-04-29-13-20.html"));
  EXPECT_TRUE(Exists("_DEBUG_2008-04-29-14-30.txt"));
  EXPECT_LE(EngineLogBytes(), 1u << 20);
}

TEST_F(LogFolderCapTest, WhenOnlyTheCurrentFilesAreLeftEntriesAreDroppedWithOneEvent) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  // Twenty 100 KB entries go into one slot's file. Once the only engine files left are the ones in
  // use, nothing more can be deleted and further entries are dropped. The first drop raises one
  // event and later drops raise none.
  const std::string entry(100 * 1024, 'e');
  for (int i = 0; i < 20; ++i) engine().vgdwritelog(entry);
  EXPECT_LE(EngineLogBytes(), 1u << 20);
  // The folder is filled to within two entries of the cap, not stopped early.
  EXPECT_GT(EngineLogBytes(), (1u << 20) - 2 * entry.size());
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 50001u);
  EXPECT_THAT(events[0].texts[0], HasSubstr("log folder full"));

  // The next ten minutes start a file; the full one goes when room is needed.
  env_.now = UtcTime(2008, 4, 29, 14, 40, 0);
  engine().vgdwritelog("next");
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));
  engine().vgdwritelog(entry);
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
  EXPECT_THAT(ReadFile(LogFile("2008-04-29-14-40.html")), HasSubstr("next"));
  // Deleting the old file made room, so no entry was dropped and no second event appears.
  EXPECT_EQ(env_.events().size(), 1u);
}

TEST_F(LogFolderCapTest, ZeroMeansNoCap) {
  // 0 turns the cap off; it too takes effect only through ApplySettings.
  engine().mutable_settings().logfoldermax = 0;
  engine().ApplySettings();
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  const std::string entry(100 * 1024, 'e');
  // Twelve 100 KB entries pass 1 MB, yet nothing is deleted or reported.
  for (int i = 0; i < 12; ++i) engine().vgdwritelog(entry);
  EXPECT_GT(EngineLogBytes(), 1u << 20);
  EXPECT_TRUE(env_.events().empty());
}

// CreateLogs makes attack logs with both letter cases of the extension, a debug log, a foreign
// readme.html and a folder named like a log. It returns the creation time read from disk, because
// age is measured from file creation and not from the name.
class DeleteOldLogsTest : public EngineTest {
 protected:
  // Creates the attack-log files and returns their creation time.
  std::int64_t CreateLogs() {
    for (const char* name : {"2008-04-29-14-30.html", "2008-04-29-14-40.HTML",
                             "_DEBUG_2008-04-29-14-30.txt", "readme.html"}) {
      WriteFile(LogFile(name), "x");
    }
    // A folder whose name ends in .html; deletion must leave it alone.
    std::filesystem::create_directories(LogFile("2099-folder.html"));
    return *platform::FileCreationTime(LogFile("2008-04-29-14-30.html"));
  }
  bool Exists(const char* name) { return std::filesystem::exists(LogFile(name)); }
};

TEST_F(DeleteOldLogsTest, FilesGoOnceTheyAreAsOldAsTheLimit) {
  const std::int64_t created = CreateLogs();
  // The default limit is 72 hours, so at 71 hours the file stays and at 72 it goes. The return is
  // 1 in both cases: it reports a completed search, not a count of deleted files.
  env_.now = created + 71 * 3600;  // default limit: 3 days
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 1);
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));

  env_.now = created + 72 * 3600;
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 1);
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
  // A capital .HTML still counts as an attack log. This call leaves the debug log, the foreign
  // file and the folder untouched.
  EXPECT_FALSE(Exists("2008-04-29-14-40.HTML"));
  EXPECT_TRUE(Exists("_DEBUG_2008-04-29-14-30.txt"));
  EXPECT_TRUE(Exists("readme.html"));
  EXPECT_TRUE(Exists("2099-folder.html"));
}

TEST_F(DeleteOldLogsTest, ZeroDeletesEveryLogAndANegativeLimitKeepsThemAll) {
  const std::int64_t created = CreateLogs();
  env_.now = created;
  // -1 keeps every log. The 0 below deletes every attack log whatever its age, even one created a
  // moment ago.
  engine().mutable_settings().autodellogfile = -1;
  engine().vgdDeleteOldLogs();
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));

  engine().mutable_settings().autodellogfile = 0;
  engine().vgdDeleteOldLogs();
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
  EXPECT_TRUE(Exists("_DEBUG_2008-04-29-14-30.txt"));
}

TEST_F(DeleteOldLogsTest, AFileDatedADayAheadCountsAsVeryOld) {
  const std::int64_t created = CreateLogs();
  // Age is counted in whole days. A clock one hour behind creation gives age 0 and the file is
  // kept; two days behind counts as very old and the file is deleted.
  env_.now = created - 3600;  // within a day: age 0
  engine().vgdDeleteOldLogs();
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));
  env_.now = created - 2 * 86400;
  engine().vgdDeleteOldLogs();
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
}

TEST_F(DeleteOldLogsTest, ANewFileDeletesOldLogsNotOnlyTheLoad) {
  const std::int64_t created = CreateLogs();
  env_.now = created + 72 * 3600;
  // Starting a new attack log file runs the same age deletion that the load runs.
  engine().vgdwritelog("first entry of a new file");
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
  EXPECT_TRUE(Exists("_DEBUG_2008-04-29-14-30.txt"));
  EXPECT_TRUE(std::filesystem::exists(LogFile(AttackLogFileName(env_.now))));

  // A new debug log does the same.
  WriteFile(LogFile("2008-04-29-14-50.html"), "x");
  const std::int64_t second = *platform::FileCreationTime(LogFile("2008-04-29-14-50.html"));
  // The clock moves at least 72 hours and ten minutes past both the new file's creation and the
  // current time. That makes the file old enough and puts the debug line in a new slot, which
  // starts a file.
  env_.now = std::max(second, env_.now.load()) + 72 * 3600 + 600;
  engine().mutable_settings().writedebuginfo = 1;
  engine().vgdwritedebuglog("line");
  EXPECT_FALSE(Exists("2008-04-29-14-50.html"));
}

TEST_F(DeleteOldLogsTest, MissingFolderIsAFailedSearch) {
  std::filesystem::remove_all(root_ / "log");
  // With no log folder the search fails and returns 0.
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 0);
}

}  // namespace
}  // namespace varnguard::testing
