// The log console under /vgdReadLog/: login, the login gate, the commands.
#include <sys/stat.h>

#include <map>

#include <gmock/gmock.h>

#include "common/ascii.h"
#include "common/build_config.h"
#include "common/console_check.h"
#include "common/md5.h"
#include "engine/core/html.h"
#include "engine/core/log_files.h"
#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The ini stores the upper-cased ConsoleCheckValue of the password's MD5, not the MD5 itself. The
// login path carries digest_, and the tests expect that to be accepted against the stored value.
class LogConsoleTest : public FilterTest {
 protected:
  LogConsoleTest() {
    digest_ = Md5Hex("adminsecret123");
    WriteFile(root_ / "Varnguard.ini",
              "[varnguard]\npassword=" + AsciiUpper(ConsoleCheckValue(digest_)) + "\n");
    StartFilter();
  }

  // Runs `path` with `cookie` (if any) through OnUrlMap, from `client`.
  DWORD Get(const std::string& path, FakeFilterContext* fake,
            const std::optional<std::string>& cookie = std::nullopt,
            const std::string& client = "10.0.0.9") {
    TestRequest request;
    request.path = path;
    request.cookie = cookie;
    request.client = client;
    return UrlMap(request, fake);
  }

  // Logs in and returns the cookie the browser keeps.
  std::string LogIn(const std::string& client = "10.0.0.9") {
    FakeFilterContext fake;
    Get("/vgdReadLog/check/" + digest_, &fake, std::nullopt, client);
    if (fake.sent_headers.empty()) return std::string();
    const std::string& headers = fake.sent_headers.at(0).headers;
    // The cookie value follows "Set-Cookie: " (12 characters) up to the first ';' before the
    // attributes. An empty result means no headers or no cookie were sent, which
    // RepeatedFailuresLockTheAddressOutForAMinute reads as a refused login.
    const std::size_t at = headers.find("Set-Cookie: ");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + 12;
    return headers.substr(start, headers.find(';', start) - start);
  }

  // Whether `cookie` opens the console.
  bool LoggedIn(const std::string& cookie) {
    FakeFilterContext fake;
    Get("/vgdReadLog/dir/", &fake, cookie);
    // Only the login page's title is looked for; any other answer counts as logged in.
    return fake.written.find("IIS防火墙登录平台") == std::string::npos;
  }

  std::string digest_;
};

TEST_F(LogConsoleTest, LoginThenListWithTheCookie) {
  FakeFilterContext before;
  EXPECT_EQ(Get("/vgdReadLog/dir/", &before), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  // Before any login, a console command is answered with the complete login page.
  EXPECT_EQ(before.Response(), PageResponse(PageBody(kPageLogin)));

  FakeFilterContext login;
  EXPECT_EQ(Get("/vgdReadLog/check/" + digest_, &login),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  ASSERT_EQ(login.sent_headers.size(), 1u);
  EXPECT_EQ(login.sent_headers[0].status, "200 OK");
  const std::string& headers = login.sent_headers[0].headers;
  // The cookie is scoped to the console path, hidden from scripts and limited to same-site
  // requests.
  EXPECT_THAT(headers, StartsWith("Connection: close\r\nContent-Type: text/html\r\nSet-Cookie: "));
  EXPECT_THAT(headers,
              ::testing::EndsWith("; path=/vgdReadLog/; HttpOnly; SameSite=Strict\r\n\r\n"));
  EXPECT_EQ(login.written, PageBody(kPageMenu));
  const std::string cookie = LogIn();
  // The cookie is a bare 32-character upper-case hex token with no "name=". The header-hook test
  // relies on that shape.
  EXPECT_THAT(cookie, ::testing::MatchesRegex("[0-9A-F]{32}"));

  WriteFile(root_ / "log" / "2008-04-29-14-30.html", "x");
  FakeFilterContext list;
  // The login cookie is found among other cookies separated by "; ".
  EXPECT_EQ(Get("/vgdReadLog/dir/", &list, "theme=blue; " + cookie + "; x=1"),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_THAT(list.written, StartsWith("\r\n\r\n<html>\r\n<head>\r\n"));
  EXPECT_THAT(list.written,
              HasSubstr("<br>\r\n <a target='_blank' href='/vgdReadLog/file/2008-04-29-14-30.html'>"
                        "2008-04-29-14-30.html</a>"));
  EXPECT_THAT(list.written, ::testing::EndsWith("\r\n</body>\r\n</html>"));
}

// The first two paths show that upper case and a trailing "x" after "dir" still list the files. A
// wrong digest while logged in gets the 404 page, but the login page when logged out. Without a
// cookie, "/vgdReadLogs/x" and the lower-case prefix also meet the login gate.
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
      {"/vgdReadLog/check/"
       "00000000000000000000000000000000",
       true, "HTTP 404 错误，访问的页面不存在"},
      {"/vgdReadLog/check/"
       "00000000000000000000000000000000",
       false, "IIS防火墙登录平台"},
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
  // The digest matches in upper case and with a space before or after it.
  for (const std::string& tail : {AsciiUpper(digest_), digest_ + " ", " " + digest_}) {
    FakeFilterContext fake;
    Get("/vgdReadLog/check/" + tail, &fake);
    EXPECT_EQ(fake.written, PageBody(kPageMenu)) << tail;
  }
}

TEST_F(LogConsoleTest, OtherPathsAreNotConsoleRequests) {
  FakeFilterContext fake;
  // "/vgdRead/" lacks the console prefix, so the request goes on to the next notification and
  // nothing is sent.
  EXPECT_EQ(Get("/vgdRead/dir/", &fake), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(fake.Response(), "");
}

TEST_F(LogConsoleTest, OverlongLoginAndShowPathsGetNoAnswer) {
  const std::string cookie = LogIn();
  for (const std::string& path : {"/vgdReadLog/check/" + std::string(183, 'a'),
                                  "/vgdReadLog/file/" + std::string(184, 'a')}) {
    // "/vgdReadLog/check/" is 18 characters plus 183, and "/vgdReadLog/file/" is 17 plus 184, so
    // both paths are 201 long. The request is finished with nothing sent.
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
  // With no password set, not even the MD5 of an empty string logs in.
  Get("/vgdReadLog/check/" + Md5Hex(""), &fake);
  EXPECT_EQ(fake.written, PageBody(kPageLogin));
}

TEST_F(LogConsoleTest, ANewWorkerForgetsEveryLogin) {
  const std::string cookie = LogIn();
  // A new engine and filter refuse the earlier cookie.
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
  // The file is sent unchanged, CRLFs and 3000 bytes included, after a blank-line prefix.
  EXPECT_EQ(shown.Response(), PageResponse("\r\n\r\n" + content));

  std::filesystem::create_directories(root_ / "outside");
  WriteFile(root_ / "outside" / "secret.txt", "secret");
  std::filesystem::create_symlink(root_ / "outside" / "secret.txt", root_ / "log" / "link.html");
  std::filesystem::create_symlink(root_ / "outside" / "secret.txt",
                                  root_ / "log" / "2008-04-29-14-50.html");
  // Only attack logs as the engine names them are shown: a debug log holds
  // raw request text, and a page of the console is HTML.
  WriteFile(root_ / "log" / "_DEBUG_2008-04-29-14-30.txt", "<script>secret</script>");
  WriteFile(root_ / "log" / "notes.html", "secret");
  WriteFile(root_ / "log" / "2008-04-29-14-3.html", "secret");
  std::filesystem::create_directories(root_ / "log" / "2008-04-29-15-00.html");
  // The refused names cover a missing file, traversal with either slash, a drive-style name, a
  // symlink, an empty name and a debug log. They also cover names off the date pattern, an
  // upper-case extension, a symlink or directory with a valid name, and a trailing space. Each
  // gets the same not-found page.
  for (const std::string& name :
       {std::string("missing.html"), std::string("..\\Varnguard.ini"),
        std::string("../Varnguard.ini"), std::string("c:x"), std::string("link.html"),
        std::string(""), std::string("_DEBUG_2008-04-29-14-30.txt"), std::string("notes.html"),
        std::string("2008-04-29-14-3.html"), std::string("2008-04-29-14-30.HTML"),
        std::string("2008-04-29-14-50.html"), std::string("2008-04-29-15-00.html"),
        std::string("2008-04-29-14-30.html ")}) {
    SCOPED_TRACE(name);
    FakeFilterContext fake;
    Get("/vgdReadLog/file/" + name, &fake, cookie);
    // The page names the full path under the log directory, HTML-escaped.
    const std::string full = (root_ / "log" / name).string();
    EXPECT_EQ(fake.written,
              "\r\n\r\n<html>\r\n<head>\r\n" + std::string(kMetaContentLanguage) + "\r\n" +
                  std::string(kMetaContentType) + "\r\n<title>OrlentaIIS防火墙 " +
                  std::string(build::kVendorWebAddress) +
                  "</title>\r\n</head>\r\n<body>\r\nHTTP 404 错误，日志文件（" + HtmlEscape(full) +
                  "）没有找到，请核对！\r\n\r\n</body>\r\n</html>");
    EXPECT_THAT(fake.written, Not(HasSubstr("secret")));
  }
}

TEST_F(LogConsoleTest, DeleteRemovesEveryAttackLogAndReportsEach) {
  const std::string cookie = LogIn();
  // The current attack-log file written while loading is removed first, so the report lists only
  // the two files written here.
  std::filesystem::remove(root_ / "log" / AttackLogFileName(env_.now));  // the loads' file
  WriteFile(root_ / "log" / "2008-04-29-14-30.html", "a");
  WriteFile(root_ / "log" / "2008-04-29-14-40.html", "b");
  WriteFile(root_ / "log" / "_DEBUG_2008-04-29-14-30.txt", "debug");
  FakeFilterContext fake;
  Get("/vgdReadLog/del/", &fake, cookie);
  EXPECT_THAT(fake.written, StartsWith("<html>\r\n<head>\r\n"));
  EXPECT_THAT(fake.written, HasSubstr("<title>OrlentaIIS防火墙系统 - 删除日志文件</title>\r\n" +
                                      StyleBlock(11) + "</head>\r\n<body>\r\n"));
  // Files are reported in name order. The debug log is left in place because only attack-log names
  // are deleted.
  EXPECT_THAT(fake.written,
              HasSubstr("<br>\r\n 日志文件：2008-04-29-14-30.html 删除成功！<br>\r\n 日志文件："
                        "2008-04-29-14-40.html 删除成功！\r\n</body>\r\n</html>"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "log" / "2008-04-29-14-30.html"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "log" / "_DEBUG_2008-04-29-14-30.txt"));

  FakeFilterContext empty;
  Get("/vgdReadLog/del/", &empty, cookie);
  // A second delete finds nothing, and the list page then reports no files.
  EXPECT_THAT(empty.written, HasSubstr("<br>没有查询到日志文件，请返回重试！\r\n</body>"));
  FakeFilterContext list;
  Get("/vgdReadLog/dir/", &list, cookie);
  EXPECT_THAT(list.written, HasSubstr("<br>没有查询到日志文件！\r\n</body>"));
}

TEST_F(LogConsoleTest, FileNamesAreEscapedInTheListAndTheDeleteReport) {
  const std::string cookie = LogIn();
  std::filesystem::remove(root_ / "log" / AttackLogFileName(env_.now));
  WriteFile(root_ / "log" / "20x'><img src=x onerror=alert(1)>.html", "x");
  // The quote becomes &#39;, and ">" and "<" become &gt; and &lt;, both in the href and in the
  // link text.
  const std::string escaped = "20x&#39;&gt;&lt;img src=x onerror=alert(1)&gt;.html";
  FakeFilterContext list;
  Get("/vgdReadLog/dir/", &list, cookie);
  EXPECT_THAT(list.written,
              HasSubstr("href='/vgdReadLog/file/" + escaped + "'>" + escaped + "</a>"));
  EXPECT_THAT(list.written, Not(HasSubstr("<img")));
  FakeFilterContext deleted;
  Get("/vgdReadLog/del/", &deleted, cookie);
  EXPECT_THAT(deleted.written, HasSubstr(" 日志文件：" + escaped + " 删除成功！"));
  EXPECT_THAT(deleted.written, Not(HasSubstr("<img")));
}

TEST_F(LogConsoleTest, RepeatedFailuresLockTheAddressOutForAMinute) {
  const std::string wrong = "/vgdReadLog/check/" + std::string(32, '0');
  // Each of the kMaxFailures wrong digests still gets the plain login page.
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    FakeFilterContext fake;
    Get(wrong, &fake);
    EXPECT_EQ(fake.written, PageBody(kPageLogin));
  }
  // The right digest is refused too, answered with the login page.
  FakeFilterContext refused;
  Get("/vgdReadLog/check/" + digest_, &refused);
  EXPECT_EQ(refused.Response(), PageResponse(PageBody(kPageLogin)));
  EXPECT_EQ(LogIn(), "");
  EXPECT_NE(LogIn("10.0.0.10"), "");  // another address is not held up

  std::vector<RecordedEvent> failed;
  for (const RecordedEvent& event : env_.events()) {
    if (event.texts.at(0).starts_with("vgdReadLogFilter - login err")) failed.push_back(event);
  }
  // Five failure events are expected in all. The fifth reports the address refused for 60 s.
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0].type, platform::EventType::kWarning);
  EXPECT_EQ(failed[0].id, 60001u);
  EXPECT_THAT(failed[0].texts,
              ::testing::ElementsAre("vgdReadLogFilter - login err", "REMOTE_ADDR = 10.0.0.9", ""));
  EXPECT_EQ(failed[4].texts[0], "vgdReadLogFilter - login err, address refused for 60 s");
  const auto accepted = env_.EventsStartingWith("vgdReadLogFilter - login ok");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].type, platform::EventType::kInformation);
  EXPECT_THAT(accepted[0].texts,
              ::testing::ElementsAre("vgdReadLogFilter - login ok", "REMOTE_ADDR = 10.0.0.10", ""));

  // After kLockSeconds exactly, the same address may log in again.
  env_.now += LoginThrottle::kLockSeconds;
  EXPECT_NE(LogIn(), "");
}

TEST_F(LogConsoleTest, FailuresSpreadOverMoreThanAMinuteDoNotLock) {
  const std::string wrong = "/vgdReadLog/check/" + std::string(32, '0');
  // Failures spaced 20 s apart are expected never to reach the lock.
  for (int i = 0; i < 3 * LoginThrottle::kMaxFailures; ++i) {
    FakeFilterContext fake;
    Get(wrong, &fake);
    env_.now += 20;
  }
  EXPECT_NE(LogIn(), "");
}

TEST_F(LogConsoleTest, ALoginExpiresWhenIdleAndOnLogout) {
  // loginidle is in minutes: 30 here means 1800 s.
  settings().loginidle = 30;
  const std::string cookie = LogIn();
  env_.now += 29 * 60;
  EXPECT_TRUE(LoggedIn(cookie));
  // Each use restarts the idle time. After 58 minutes in total but only 29 idle, the cookie still
  // works. 30 minutes and 1 s idle ends it.
  env_.now += 29 * 60;  // idle time counts from the last use
  EXPECT_TRUE(LoggedIn(cookie));
  env_.now += 30 * 60 + 1;
  EXPECT_FALSE(LoggedIn(cookie));

  const std::string second = LogIn();
  FakeFilterContext logout;
  EXPECT_EQ(Get("/vgdReadLog/logout/", &logout, second),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  ASSERT_EQ(logout.sent_headers.size(), 1u);
  // Logout overwrites the cookie with "x" and Max-Age=0. The old value must also stop working on
  // the filter's side.
  EXPECT_THAT(logout.sent_headers[0].headers,
              HasSubstr("Set-Cookie: x; path=/vgdReadLog/; HttpOnly; SameSite=Strict; Max-Age=0"));
  EXPECT_EQ(logout.written, PageBody(kPageLogin));
  EXPECT_FALSE(LoggedIn(second));
}

// The preprocessing hook removes the bare login token from Cookie headers of requests outside the
// console and leaves named cookies alone. Console paths keep it in any case of letters. Paths that
// leave the console through ".." or "%2e%2e", or through a doubled slash, are stripped. "=" plus
// the token empties the header.
TEST_F(LogConsoleTest, TheHeaderHookTakesTheLoginCookieOffRequestsForTheSite) {
  const std::string cookie = LogIn();
  const struct {
    const char* url;
    std::string cookie;
    std::string expected;  // the Cookie header handed on
  } cases[] = {
      {"/app.php?x=1", "a=1; " + cookie + "; b=2", "a=1; b=2"},
      {"/app.php", "=" + cookie, ""},  // removed: the header goes
      {"/app.php", "a=1;" + cookie, "a=1"},
      {"/app.php", "a=1; b=2", "a=1; b=2"},        // nothing to remove: untouched
      {"/app.php", "x=" + cookie, "x=" + cookie},  // a named cookie is the site's
      {"/vgdReadLog/dir/", "a=1; " + cookie, "a=1; " + cookie},
      {"/VGDREADLOG/file/2008-04-29-14-30.html", cookie, cookie},
      {"/vgdReadLog/../app.php", "a=1; " + cookie, "a=1"},
      {"/vgdReadLog/%2e%2e/app.php", "a=1; " + cookie, "a=1"},
      {"/vgdReadLog//x", cookie, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeFilterContext fake;
    fake.request_headers["url"] = c.url;
    fake.request_headers["Cookie:"] = c.cookie;
    filter().HttpFilterProc(fake.pfc(), SF_NOTIFY_PREPROC_HEADERS, fake.preproc_headers());
    EXPECT_EQ(fake.request_headers["Cookie:"], c.expected);
    // Every request in the table also leaves Accept-Encoding as "varnguard".
    EXPECT_EQ(fake.request_headers["Accept-Encoding:"], "varnguard");
  }
}

// A delete with no Sec-Fetch-Site, Origin or Referer is carried out. Sec-Fetch-Site must be
// "same-origin". Origin must name the host, in any case, with port 80 allowed and "null" refused.
// Referer must name the host, not merely contain it. A matching Origin does not outweigh a foreign
// Referer.
TEST_F(LogConsoleTest, ADeleteFromAnotherSiteIsRefused) {
  const std::string cookie = LogIn();
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    bool deletes;
  } cases[] = {
      {"nothing said", {}, true},
      {"same origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, true},
      {"cross site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, false},
      {"same site, other origin", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, false},
      {"typed in the address bar", {{"HTTP_SEC_FETCH_SITE", "none"}}, false},
      {"own origin", {{"HTTP_ORIGIN", "http://www.site.com"}}, true},
      {"own origin, default port", {{"HTTP_ORIGIN", "http://WWW.site.com:80"}}, true},
      {"other origin", {{"HTTP_ORIGIN", "http://evil.example"}}, false},
      {"other port", {{"HTTP_ORIGIN", "http://www.site.com:8080"}}, false},
      {"opaque origin", {{"HTTP_ORIGIN", "null"}}, false},
      {"own referer", {{"HTTP_REFERER", "http://www.site.com/vgdReadLog/dir/"}}, true},
      {"other referer", {{"HTTP_REFERER", "http://evil.example/www.site.com/"}}, false},
      {"referer with a user part", {{"HTTP_REFERER", "http://www.site.com@evil.example/"}}, false},
      {"own origin, other referer",
       {{"HTTP_ORIGIN", "http://www.site.com"}, {"HTTP_REFERER", "http://evil.example/"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten on every pass, so its existence afterwards reflects only this case.
    WriteFile(root_ / "log" / "2008-04-29-14-30.html", "a");
    FakeFilterContext fake;
    // Describe is called directly instead of Get, so the extra server variables can be added
    // before the notification is sent.
    Describe({.path = "/vgdReadLog/del/", .cookie = cookie}, &fake);
    for (const auto& [name, value] : c.headers) fake.variables[name] = value;
    filter().HttpFilterProc(fake.pfc(), SF_NOTIFY_URL_MAP,
                            fake.url_map("/vgdReadLog/del/", "/srv/www/vgdReadLog/del/"));
    EXPECT_EQ(std::filesystem::exists(root_ / "log" / "2008-04-29-14-30.html"), !c.deletes);
    if (!c.deletes) {
      // A refused delete is answered as an unknown command.
      EXPECT_EQ(fake.Response(), PageResponse(PageBody(kPageNoSuchCommand)));
    }
  }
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
