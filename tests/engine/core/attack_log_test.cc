#include "engine/core/attack_log.h"

#include "common/build_config.h"
#include "engine/core/html.h"
#include "platform/exclusive_file.h"
#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class AttackLogTest : public EngineTest {};

std::string Row(const std::string& label_indent, const std::string& label,
                const std::string& value_open, const std::string& values,
                const std::string& end_indent) {
  return "\t<tr>\r\n" + label_indent + "<td width='138' align='right'>" + label + "</td>\r\n" +
         "\t\t" + value_open + values + "&nbsp;</td>\r\n" + end_indent + "</tr>\r\n";
}

TEST_F(AttackLogTest, FirstEntryStartsTheFileWithHeadTitleAndTable) {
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
  engine().RememberTempUrl("www.a.com/x.asp?id=<script>", "*select*", "OnUrlMap");

  env_.now = UtcTime(2008, 4, 29, 14, 40, 0);
  engine().vgdwritelog("---");
  env_.now = UtcTime(2008, 4, 29, 14, 49, 59);
  engine().vgdwritelog("本次拦截URL语句：*select*");

  const std::string web(build::kVendorWebAddress);
  const std::string expected =
      "<html>\r\n<head>\r\n"
      "<meta http-equiv=\"Content-Language\" content=\"zh-cn\">\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\r\n"
      "<title>服务器日志</title>\r\n" +
      StyleBlock(9) +
      "<base target=\"_blank\">\r\n</head>\r\n<body>\r\n"
      "<p align='center'><font size = '3'>OrlentaIIS防火墙系统&nbsp;&nbsp;&nbsp;"
      "<a target='_blank' href='http://" + web + "'>" + web + "</a></font></p>\r\n"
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
  engine().mutable_settings().chkreqmet = 0;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  engine().vgdwritelog("line one\r\nline two");
  const std::string log = ReadFile(LogFile("2008-04-29-14-30.html"));
  EXPECT_THAT(log, HasSubstr("\t\t<td>未限制HTTP动作&nbsp;</td>\r\n"));
  EXPECT_THAT(log, HasSubstr("查询脚本：</td>\r\n\t\t<td>&nbsp;</td>"));
  EXPECT_THAT(log, HasSubstr("当前动态拦截URL：</td>\r\n\t\t<td><br>&nbsp;</td>"));
  EXPECT_THAT(log, HasSubstr("2008-04-29 14:37:05 - line one\r\nline two<br>\r\n"));
}

TEST_F(AttackLogTest, OnlyANewFileGetsTheTable) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  WriteFile(LogFile("2008-04-29-14-30.html"), "existing\r\n");
  engine().vgdwritelog("<br>");
  EXPECT_EQ(ReadFile(LogFile("2008-04-29-14-30.html")),
            "existing\r\n2008-04-29 14:37:05 - <br><br>\r\n");
}

TEST_F(AttackLogTest, FileHeldByAnotherProgramLosesTheEntryWithOneEvent) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  FileHolder holder(LogFile("2008-04-29-14-30.html"));
  engine().vgdwritelog("---");
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 50001u);
  EXPECT_THAT(events[0].texts, ElementsAre("vgdwritelog catch err", "", ""));
}

TEST_F(AttackLogTest, MissingLogFolderIsReportedNotFatal) {
  std::filesystem::remove_all(root_ / "log");
  engine().vgdwritelog("---");
  EXPECT_EQ(env_.EventsStartingWith("vgdwritelog catch err").size(), 1u);
}

TEST(AttackLogRequestLineTest, EscapesTheRequestAndKeepsTheQuestionMark) {
  EXPECT_EQ(AttackLogRequestLine(kOpenBlocked, "1.2.3.4", "5.6.7.8", "www.a.com", "/a.asp", ""),
            "[已拦截] From [1.2.3.4] To [5.6.7.8] <a target='_blank' "
            "href='http://www.a.com/a.asp?'>http://www.a.com/a.asp?</a>");
  EXPECT_EQ(AttackLogRequestLine(kOpenSqlLogged, "<c>", "s&", "h\"", "/p'", "q=<script>"),
            "[已记录] URL / SQL From [&lt;c&gt;] To [s&amp;] <a target='_blank' "
            "href='http://h&quot;/p&#39;?q=&lt;script&gt;'>http://h&quot;/p&#39;?q=&lt;script&gt;</a>");
}

class DeleteOldLogsTest : public EngineTest {
 protected:
  // Creates the attack-log files and returns their creation time.
  std::int64_t CreateLogs() {
    for (const char* name : {"2008-04-29-14-30.html", "2008-04-29-14-40.HTML",
                             "_DEBUG_2008-04-29-14-30.txt", "readme.html"}) {
      WriteFile(LogFile(name), "x");
    }
    std::filesystem::create_directories(LogFile("2099-folder.html"));
    return *platform::FileCreationTime(LogFile("2008-04-29-14-30.html"));
  }
  bool Exists(const char* name) { return std::filesystem::exists(LogFile(name)); }
};

TEST_F(DeleteOldLogsTest, FilesGoOnceTheyAreAsOldAsTheLimit) {
  const std::int64_t created = CreateLogs();
  env_.now = created + 71 * 3600;  // default limit: 3 days
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 1);
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));

  env_.now = created + 72 * 3600;
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 1);
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
  EXPECT_FALSE(Exists("2008-04-29-14-40.HTML"));
  EXPECT_TRUE(Exists("_DEBUG_2008-04-29-14-30.txt"));
  EXPECT_TRUE(Exists("readme.html"));
  EXPECT_TRUE(Exists("2099-folder.html"));
}

TEST_F(DeleteOldLogsTest, ZeroDeletesEveryLogAndANegativeLimitKeepsThemAll) {
  const std::int64_t created = CreateLogs();
  env_.now = created;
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
  env_.now = created - 3600;  // within a day: age 0
  engine().vgdDeleteOldLogs();
  EXPECT_TRUE(Exists("2008-04-29-14-30.html"));
  env_.now = created - 2 * 86400;
  engine().vgdDeleteOldLogs();
  EXPECT_FALSE(Exists("2008-04-29-14-30.html"));
}

TEST_F(DeleteOldLogsTest, MissingFolderIsAFailedSearch) {
  std::filesystem::remove_all(root_ / "log");
  EXPECT_EQ(engine().vgdDeleteOldLogs(), 0);
}

}  // namespace
}  // namespace varnguard::testing
