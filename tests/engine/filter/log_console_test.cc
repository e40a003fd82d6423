// The log console under /vgdReadLog/: login, the login gate, the commands.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "common/console_check.h"
#include "common/md5.h"
#include "common/ascii.h"
#include "common/build_config.h"
#include "engine/core/html.h"
#include "engine/core/log_files.h"
#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class LogConsoleTest : public FilterTest {
 protected:
  LogConsoleTest() {
    digest_ = Md5Hex("adminsecret123");
    WriteFile(root_ / "Varnguard.ini",
              "[varnguard]\npassword=" + AsciiUpper(ConsoleCheckValue(digest_)) + "\n");
    StartFilter();
  }

  // Runs `path` with `cookie` (if any) through OnUrlMap.
  DWORD Get(const std::string& path, FakeFilterContext* fake,
            const std::optional<std::string>& cookie = std::nullopt) {
    TestRequest request;
    request.path = path;
    request.cookie = cookie;
    return UrlMap(request, fake);
  }

  // Logs in and returns the cookie the browser keeps.
  std::string LogIn() {
    FakeFilterContext fake;
    Get("/vgdReadLog/check/" + digest_, &fake);
    const std::string& headers = fake.sent_headers.at(0).headers;
    const std::size_t start = headers.find("Set-Cookie: ") + 12;
    return headers.substr(start, headers.find(';', start) - start);
  }

  std::string digest_;
};

TEST_F(LogConsoleTest, LoginThenListWithTheCookie) {
  FakeFilterContext before;
  EXPECT_EQ(Get("/vgdReadLog/dir/", &before), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(before.Response(), PageResponse(PageBody(kPageLogin)));

  FakeFilterContext login;
  EXPECT_EQ(Get("/vgdReadLog/check/" + digest_, &login),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  ASSERT_EQ(login.sent_headers.size(), 1u);
  EXPECT_EQ(login.sent_headers[0].status, "200 OK");
  const std::string& headers = login.sent_headers[0].headers;
  EXPECT_THAT(headers, StartsWith("Connection: close\r\nContent-Type: text/html\r\nSet-Cookie: "));
  EXPECT_THAT(headers, ::testing::EndsWith("; path=/; HttpOnly; SameSite=Strict\r\n\r\n"));
  EXPECT_EQ(login.written, PageBody(kPageMenu));
  const std::string cookie = LogIn();
  EXPECT_THAT(cookie, ::testing::MatchesRegex("[0-9A-F]{32}"));

  WriteFile(root_ / "log" / "2008-04-29-14-30.html", "x");
  FakeFilterContext list;
  EXPECT_EQ(Get("/vgdReadLog/dir/", &list, "theme=blue; " + cookie + "; x=1"),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_THAT(list.written, StartsWith("\r\n\r\n<html>\r\n<head>\r\n"));
  EXPECT_THAT(list.written,
              HasSubstr("<br>\r\n <a target='_blank' href='/vgdReadLog/file/2008-04-29-14-30.html'>"
                        "2008-04-29-14-30.html</a>"));
  EXPECT_THAT(list.written, ::testing::EndsWith("\r\n</body>\r\n</html>"));
}

TEST_F(LogConsoleTest, CommandsAndTheGateByPath) {
  const std::string cookie = LogIn();
  const struct {
    const char* path;
    bool logged_in;
    const char* expect;  // a piece of the answer
  } cases[] = {
      {"/VGDREADLOG/DIR", true, "<title>OrlentaIIS防火墙 "},
      {"/vgdReadLog/dirx", true, "<title>OrlentaIIS防火墙 "},
      {"/vgdReadLog/", true, "HTTP 404 错误，访问的页面不存在"},
      {"/vgdReadLog/check/" "00000000000000000000000000000000", true,
       "HTTP 404 错误，访问的页面不存在"},
      {"/vgdReadLog/check/" "00000000000000000000000000000000", false, "IIS防火墙登录平台"},
      {"/vgdReadLogs/x", false, "IIS防火墙登录平台"},
      {"/vgdreadlog/dir/", false, "IIS防火墙登录平台"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeFilterContext fake;
    EXPECT_EQ(Get(c.path, &fake, c.logged_in ? std::optional<std::string>(cookie) : std::nullopt),
              static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_THAT(fake.written, HasSubstr(c.expect));
  }
}

TEST_F(LogConsoleTest, LoginDigestIsReadWithoutCaseOrSurroundingSpace) {
  for (const std::string& tail : {AsciiUpper(digest_), digest_ + " ", " " + digest_}) {
    FakeFilterContext fake;
    Get("/vgdReadLog/check/" + tail, &fake);
    EXPECT_EQ(fake.written, PageBody(kPageMenu)) << tail;
  }
}

TEST_F(LogConsoleTest, OtherPathsAreNotConsoleRequests) {
  FakeFilterContext fake;
  EXPECT_EQ(Get("/vgdRead/dir/", &fake), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(fake.Response(), "");
}

TEST_F(LogConsoleTest, OverlongLoginAndShowPathsGetNoAnswer) {
  const std::string cookie = LogIn();
  for (const std::string& path :
       {"/vgdReadLog/check/" + std::string(183, 'a'), "/vgdReadLog/file/" + std::string(184, 'a')}) {
    ASSERT_EQ(path.size(), 201u);
    FakeFilterContext fake;
    EXPECT_EQ(Get(path, &fake, cookie), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(fake.Response(), "") << path;
  }
}

TEST_F(LogConsoleTest, EmptyPasswordSettingAcceptsNoLogin) {
  WriteFile(root_ / "Varnguard.ini", "[varnguard]\n");
  engine_ = std::make_unique<Engine>(root_.path(), &env_);
  StartFilter();
  FakeFilterContext fake;
  Get("/vgdReadLog/check/" + Md5Hex(""), &fake);
  EXPECT_EQ(fake.written, PageBody(kPageLogin));
}

TEST_F(LogConsoleTest, ANewWorkerForgetsEveryLogin) {
  const std::string cookie = LogIn();
  engine_ = std::make_unique<Engine>(root_.path(), &env_);
  StartFilter();
  FakeFilterContext fake;
  Get("/vgdReadLog/dir/", &fake, cookie);
  EXPECT_EQ(fake.written, PageBody(kPageLogin));
}

TEST_F(LogConsoleTest, ShowSendsTheFileOrTheNotFoundPage) {
  const std::string cookie = LogIn();
  const std::string content = "<html>\r\nline two\r\n" + std::string(3000, 'z') + "\r\nend";
  WriteFile(root_ / "log" / "2008-04-29-14-30.html", content);
  FakeFilterContext shown;
  Get("/vgdReadLog/file/2008-04-29-14-30.html", &shown, cookie);
  EXPECT_EQ(shown.Response(), PageResponse("\r\n\r\n" + content));

  std::filesystem::create_directories(root_ / "outside");
  WriteFile(root_ / "outside" / "secret.txt", "secret");
  std::filesystem::create_symlink(root_ / "outside" / "secret.txt", root_ / "log" / "link.html");
  for (const std::string& name : {std::string("missing.html"), std::string("..\\Varnguard.ini"),
                                  std::string("../Varnguard.ini"), std::string("c:x"),
                                  std::string("link.html"), std::string("")}) {
    SCOPED_TRACE(name);
    FakeFilterContext fake;
    Get("/vgdReadLog/file/" + name, &fake, cookie);
    const std::string full = (root_ / "log" / name).string();
    EXPECT_EQ(fake.written, "\r\n\r\n<html>\r\n<head>\r\n" + std::string(kMetaContentLanguage) +
                                "\r\n" + std::string(kMetaContentType) +
                                "\r\n<title>OrlentaIIS防火墙 " +
                                std::string(build::kVendorWebAddress) +
                                "</title>\r\n</head>\r\n<body>\r\nHTTP 404 错误，日志文件（" +
                                HtmlEscape(full) + "）没有找到，请核对！\r\n\r\n</body>\r\n</html>");
    EXPECT_THAT(fake.written, Not(HasSubstr("secret")));
  }
}

TEST_F(LogConsoleTest, DeleteRemovesEveryAttackLogAndReportsEach) {
  const std::string cookie = LogIn();
  std::filesystem::remove(root_ / "log" / AttackLogFileName(env_.now));  // the loads' file
  WriteFile(root_ / "log" / "2008-04-29-14-30.html", "a");
  WriteFile(root_ / "log" / "2008-04-29-14-40.html", "b");
  WriteFile(root_ / "log" / "_DEBUG_2008-04-29-14-30.txt", "debug");
  FakeFilterContext fake;
  Get("/vgdReadLog/del/", &fake, cookie);
  EXPECT_THAT(fake.written, StartsWith("<html>\r\n<head>\r\n"));
  EXPECT_THAT(fake.written, HasSubstr("<title>OrlentaIIS防火墙系统 - 删除日志文件</title>\r\n" +
                                      StyleBlock(11) + "</head>\r\n<body>\r\n"));
  EXPECT_THAT(fake.written,
              HasSubstr("<br>\r\n 日志文件：2008-04-29-14-30.html 删除成功！<br>\r\n 日志文件："
                        "2008-04-29-14-40.html 删除成功！\r\n</body>\r\n</html>"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "log" / "2008-04-29-14-30.html"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "log" / "_DEBUG_2008-04-29-14-30.txt"));

  FakeFilterContext empty;
  Get("/vgdReadLog/del/", &empty, cookie);
  EXPECT_THAT(empty.written, HasSubstr("<br>没有查询到日志文件，请返回重试！\r\n</body>"));
  FakeFilterContext list;
  Get("/vgdReadLog/dir/", &list, cookie);
  EXPECT_THAT(list.written, HasSubstr("<br>没有查询到日志文件！\r\n</body>"));
}

TEST_F(LogConsoleTest, NoTraceCarriesTheDigestTheCookieOrTheCheckValue) {
  settings().writedebuginfo = 1;
  const std::string cookie = LogIn();
  FakeFilterContext fake;
  Get("/vgdReadLog/dir/", &fake, cookie);
  const std::string log = DebugLog();
  EXPECT_THAT(log, HasSubstr("vgdReadLogFilter - password ok - show menu"));
  EXPECT_THAT(log, HasSubstr("vgdReadLogFilter - /vgdReadLog password ok"));
  for (const std::string& secret :
       {digest_, AsciiUpper(digest_), cookie, engine().settings().password}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace varnguard::testing
