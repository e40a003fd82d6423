// The whole system on one machine: vgdhost over real sockets on 127.0.0.1,
// the real Varnguard.so registered as filter and wildcard extension, an
// upstream application behind it, an install root on a temporary folder.
//
// This file is compiled as UTF-8 (the harness includes <chrono>, which a GBK
// execution character set cannot compile); the engine's texts are compared
// through Gbk().
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_check.h"
#include "common/md5.h"
#include "platform/code_page.h"
#include "platform/ini_file.h"
#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The system's own text in the bytes it sends: GBK.
std::string Gbk(const std::string& utf8) { return platform::Utf8ToAnsi(utf8); }

class EngineEndToEndTest : public ::testing::Test {
 protected:
  EngineEndToEndTest() {
    std::filesystem::create_directories(root() / "log");
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root() / entry.path().filename());
    }
    WriteFile(root() / "getkeyc.txt", "blackjack\n");
    WriteFile(dir_ / "www" / "index.html", "<html>home page</html>");
  }
  ~EngineEndToEndTest() override { host_.Terminate(); }

  std::filesystem::path root() const { return dir_ / "root"; }

  // Sets keys of Varnguard.ini (section [varnguard]).
  void Settings(const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [key, value] : keys) {
      ASSERT_TRUE(platform::WriteIniString(root() / "Varnguard.ini", "varnguard", key, value));
    }
  }

  // Starts vgdhost: the engine as filter and wildcard extension, script
  // pages to the upstream, everything else from the document root.
  // `service_attributes`: more attributes of /LM/W3SVC (the access log's
  // format); `site_attributes`: more attributes of the site's node (HTTPS).
  void Start(const std::string& service_attributes = "", const std::string& site_attributes = "") {
    const std::string engine = VARNGUARD_SO;
    WriteFile(dir_ / "MetaBase.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n"
              "<IIsWebService Location=\"/LM/W3SVC\" ScriptMaps=\"*," +
                  engine +
                  ",0\n"
                  ".asp," +
                  upstream_.url() + ",0\n.php," + upstream_.url() + ",0\"\n " + service_attributes +
                  "\n"
                  " WebSvcExtRestrictionList=\"0,*.so\n1," +
                  engine +
                  ",1,Varnguard,Varnguard\"/>\n"
                  "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"Varnguard\"/>\n"
                  "<IIsFilter Location=\"/LM/W3SVC/Filters/Varnguard\" FilterPath=\"" +
                  engine +
                  "\"/>\n"
                  "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\"127.0.0.1:0:\" " +
                  site_attributes +
                  "/>\n"
                  "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\" Path=\"" +
                  (dir_ / "www").string() + "\"/>\n</MBProperty>\n</configuration>\n");
    ASSERT_TRUE(host_.Start({"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "2",
                             "--access-log", (dir_ / "access.log").string()},
                            dir_.path(),
                            {{"VARNGUARD_HOME", root().string()},
                             {"VARNGUARD_EVENTLOG", (dir_ / "events.jsonl").string()}}))
        << host_.output();
  }

  std::optional<HttpResponse> Get(const std::string& target,
                                  const std::vector<std::string>& headers = {}) {
    HttpClient client(host_.port());
    return client.Request("GET", target, headers);
  }
  std::optional<HttpResponse> Post(const std::string& target, const std::string& body) {
    HttpClient client(host_.port());
    return client.Request("POST", target, {"Content-Type: application/x-www-form-urlencoded"},
                          body);
  }

  // The lines of the access log.
  std::vector<std::string> AccessLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Drops the key `blockstatus` from the install root's Varnguard.ini.
  void WithoutBlockStatus() {
    std::istringstream in(ReadFile(root() / "Varnguard.ini"));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("blockstatus", 0) != 0) kept += line + "\n";
    }
    WriteFile(root() / "Varnguard.ini", kept);
  }

  // Everything the attack logs of the install root hold.
  std::string AttackLogs() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "log")) {
      if (entry.path().extension() == ".html") all += ReadFile(entry.path());
    }
    return all;
  }

  TempDir dir_;
  Upstream upstream_;
  VgdhostProcess host_;
};

TEST_F(EngineEndToEndTest, ARequestThatPassesIsProxiedUncompressed) {
  Start();
  const auto response = Get("/news.asp?id=1", {"Accept-Encoding: gzip, deflate"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "upstream page /news.asp?id=1");
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /news.asp?id=1 HTTP/1.1");
  EXPECT_EQ(seen[0].headers.at("accept-encoding"), "varnguard");
  EXPECT_EQ(seen[0].headers.at("x-forwarded-for"), "127.0.0.1");

  const auto page = Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>home page</html>");
}

// Each check answers with its page and the package's block status, 403,
// closes the connection, and names itself and its rule in the access log.
TEST_F(EngineEndToEndTest, EachCheckAnswersWithItsPage) {
  Settings({{"blockproxy", "1"}});
  Start();
  const struct {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    const char* page_text;
    std::string logged;  // the end of the access line
  } cases[] = {
      {"URL too long",
       "GET",
       "/a.asp?" + std::string(1100, 'q'),
       {},
       "",
       "URL长度超过限制，暂时无法访问！当前服务器限制URL长度不能超过1024个字符。",
       "block=\"urllen\" rule=\"1024\""},
      {"proxied request",
       "GET",
       "/a.asp",
       {"X-Forwarded-For: 10.1.1.1"},
       "",
       "当前WEB服务器禁止通过代理服务器访问！",
       "block=\"proxy\" rule=\"blockproxy\""},
      {"method not allowed",
       "PUT",
       "/a.asp",
       {},
       "",
       "当前服务器不允许此HTTP方法(PUT)",
       "block=\"method\" rule=\"GET$POST$HEAD$OPTIONS\""},
      {"file-path rule",
       "GET",
       "/backup/site.mdb",
       {},
       "",
       "当前尝试访问特定的目录而被IIS防火墙系统禁止！",
       "block=\"filepath\" rule=\"*.mdb\""},
      {"URL/SQL rule",
       "GET",
       "/news.asp?id=1%20union%20select%20pass%20from%20users",
       {},
       "",
       "本页含有特定URL语句，暂时无法显示！",
       "block=\"urlsql\" rule=\"*union*select*\""},
      {"the same URL again, other case",
       "GET",
       "/NEWS.asp?id=1%20UNION%20select%20pass%20from%20users",
       {},
       "",
       "当前页面含有关键字（*union*select*），暂时无法访问！",
       "block=\"tempurl\" rule=\"*union*select*\""},
      {"web shell in a post",
       "POST",
       "/guestbook.asp",
       {"Content-Type: application/x-www-form-urlencoded"},
       "msg=%3C%25eval%20request(%22x%22)%25%3E",
       "当前发送的内容中包含“一句话木马”而被IIS防火墙系统禁止！",
       "block=\"webshell\" rule=\"blockmuma\""},
      {"injected frame in a post",
       "POST",
       "/guestbook.asp",
       {"Content-Type: application/x-www-form-urlencoded"},
       "msg=<iframe src=http://x width=0 height=0></iframe>",
       "当前发送的内容中包含“网页挂马”内容代码而被IIS防火墙系统禁止！",
       "block=\"frame\" rule=\"blockguama\""},
      {"keyword in a post",
       "POST",
       "/guestbook.asp",
       {"Content-Type: application/x-www-form-urlencoded"},
       "msg=play+online-CASINO+now",
       "本页发送的信息中含有关键字（onlinecasino），暂时无法显示！",
       "block=\"postkeyword\" rule=\"onlinecasino\""},
      {"protection layer",
       "GET",
       "/search.php?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
       {},
       "",
       "本页含有特定URL语句，暂时无法显示！",
       "block=\"protection\" rule=\"xss-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(host_.port());
    const auto response = client.Request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->reason, "Forbidden");
    EXPECT_THAT(response->body, HasSubstr(Gbk(c.page_text)));
    EXPECT_TRUE(client.ClosedByServer());
    const std::vector<std::string> lines = AccessLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(" 403 "));
    EXPECT_THAT(lines.back(), HasSubstr("us " + c.logged));
  }
  // Nothing that was refused reached the application.
  EXPECT_TRUE(upstream_.requests().empty());
  const std::string logs = AttackLogs();
  EXPECT_THAT(logs, HasSubstr(Gbk("本次拦截URL语句：*union*select*")));
  EXPECT_THAT(logs, HasSubstr(Gbk("本次拦截文件目录语句：*.mdb")));
  EXPECT_THAT(logs, HasSubstr(Gbk("本次拦截关键字：onlinecasino")));
}

// Without the key, block pages answer 200 as they always did; the access log
// still names the check.
TEST_F(EngineEndToEndTest, WithoutBlockStatusBlockPagesAnswer200) {
  WithoutBlockStatus();
  Start();
  const struct {
    const char* name;
    std::string method, target, body, logged;
  } cases[] = {
      {"URL/SQL rule", "GET", "/news.asp?id=1%20union%20select%20pass", "",
       "us block=\"urlsql\" rule=\"*union*select*\""},
      {"web shell in a post", "POST", "/guestbook.asp", "msg=%3C%25eval%20request(%22x%22)%25%3E",
       "us block=\"webshell\" rule=\"blockmuma\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(host_.port());
    const auto response = client.Request(
        c.method, c.target, {"Content-Type: application/x-www-form-urlencoded"}, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(client.ClosedByServer());
    ASSERT_FALSE(AccessLines().empty());
    EXPECT_THAT(AccessLines().back(), HasSubstr(" 200 "));
    EXPECT_THAT(AccessLines().back(), HasSubstr(c.logged));
  }
}

// The access log as JSON lines: a blocked request's line names the check and
// the rule; a request that passes has neither.
TEST_F(EngineEndToEndTest, TheJsonAccessLogNamesCheckAndRule) {
  Start("VgdAccessLogFormat=\"json\"");
  HttpClient client(host_.port());
  const auto refused =
      client.Request("GET", "/news.asp?id=1%20union%20select%20pass", {"User-Agent: \"quoted\""});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(client.ClosedByServer());
  const auto served = Get("/index.html");
  ASSERT_TRUE(served);
  const std::vector<std::string> lines = AccessLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("{\"time\":\"20"));
  EXPECT_THAT(lines[0], HasSubstr("\"client\":\"127.0.0.1\",\"method\":\"GET\","
                                  "\"target\":\"/news.asp?id=1%20union%20select%20pass\","
                                  "\"protocol\":\"HTTP/1.1\",\"status\":403,"));
  EXPECT_THAT(lines[0],
              HasSubstr(",\"referer\":\"\",\"agent\":\"\\\"quoted\\\"\",\"duration_us\":"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(",\"block\":\"urlsql\",\"rule\":\"*union*select*\"}"));
  EXPECT_THAT(lines[1],
              HasSubstr("\"target\":\"/index.html\",\"protocol\":\"HTTP/1.1\",\"status\":200,"));
  EXPECT_THAT(lines[1], Not(HasSubstr("\"block\"")));
}

// Over HTTPS the engine reads the request in the clear and refuses an
// attack as on plain HTTP.
TEST_F(EngineEndToEndTest, AttacksOverHttpsAreRefusedLikeOverHttp) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost -keyout '" +
      (dir_ / "site.key").string() + "' -out '" + (dir_ / "site.crt").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Start("", "VgdTlsCertificate=\"" + (dir_ / "site.crt").string() + "\" VgdTlsKey=\"" +
                (dir_ / "site.key").string() + "\"");
  const TlsClientOptions tls{.ca_file = (dir_ / "site.crt").string()};
  {
    HttpClient client(host_.port(), tls);
    ASSERT_TRUE(client.connected()) << client.tls_error();
    const auto passed = client.Request("GET", "/news.asp?id=1");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->body, "upstream page /news.asp?id=1");
  }
  HttpClient client(host_.port(), tls);
  ASSERT_TRUE(client.connected()) << client.tls_error();
  const auto blocked =
      client.Request("GET", "/news.asp?id=1%20union%20select%20pass%20from%20users");
  ASSERT_TRUE(blocked);
  EXPECT_THAT(blocked->body, HasSubstr(Gbk("本页含有特定URL语句，暂时无法显示！")));
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_THAT(AttackLogs(), HasSubstr(Gbk("本次拦截URL语句：*union*select*")));
}

TEST_F(EngineEndToEndTest, BlackListedClientIsRefused) {
  Settings({{"blockip", "1"}});
  WriteFile(root() / "BlockIp.txt", "127.0.0.*\n");
  Start();
  const auto response = Get("/index.html");
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body, HasSubstr(Gbk("当前IP地址(127.0.0.1)，暂时无法访问！")));
}

TEST_F(EngineEndToEndTest, AResponseKeywordBlanksThePageAndTheUrlIsRefusedAfterwards) {
  Start();
  // The upstream names the path in its page: "upstream page /blackjack.asp".
  HttpClient first(host_.port());
  ASSERT_TRUE(first.Send("GET /blackjack.asp HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string blanked = first.ReadUntilClosed();
  EXPECT_THAT(blanked, HasSubstr("document.body.innerHTML = '';"));
  EXPECT_THAT(blanked, Not(HasSubstr("upstream page")));

  const auto again = Get("/BLACKJACK.asp");
  ASSERT_TRUE(again);
  EXPECT_THAT(again->body, HasSubstr(Gbk("当前页面含有关键字（blackjack），暂时无法访问！")));
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_THAT(AttackLogs(),
              HasSubstr(Gbk("[<font color = \"red\">已拦截</font>] GET From [127.0.0.1]")));
  // The blanked page went out with the application's status; its access
  // line names the response check.  The refusal afterwards is the dynamic
  // block list's.
  const std::string access = ReadFile(dir_ / "access.log");
  EXPECT_THAT(access, HasSubstr("\"GET /blackjack.asp HTTP/1.1\" 200 "));
  EXPECT_THAT(access, HasSubstr("us block=\"getkeyword\" rule=\"blackjack\"\n"));
  EXPECT_THAT(access, HasSubstr("us block=\"tempurl\" rule=\"blackjack\"\n"));
}

// What a person sees when a response keyword blanks a page: the alert reads
// the Chinese message whatever the page's character set, and the page is
// blank; for a GBK page and a UTF-8 page, a short one and one whose word
// comes after the first raw-data block.  Headless Chromium, driven over
// its DevTools protocol by tests/e2e/browser/page_alert.mjs.
TEST_F(EngineEndToEndTest, ABlankedPageShowsTheMessageInABrowser) {
  const char* chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium) ||
      std::system("node --experimental-websocket -e 'process.exit(typeof WebSocket == \"function\" "
                  "? 0 : 1)'"
                  " >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs Debian's chromium (scripts/bootstrap installs it) and Node 20 or later";
  }
  Start();
  const std::vector<std::string> pages = {"/browser-gbk.asp", "/browser-utf8.asp",
                                          "/browser-short.asp", "/browser-long-gbk.asp",
                                          "/browser-long-utf8.asp"};
  std::string command = "node --experimental-websocket '" VARNGUARD_SOURCE_DIR
                        "/tests/e2e/browser/page_alert.mjs' " +
                        std::string(chromium);
  for (const auto& page : pages) {
    command += " 'http://127.0.0.1:" + std::to_string(host_.port()) + page + "'";
  }
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    ::pclose(pipe);
  }
  // One line a page, {"dialogs":["..."],"body":""}: the browser's own JSON,
  // in UTF-8.
  std::string expected;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    expected += "{\"dialogs\":[\"本页含有关键字（blackjack），暂时无法显示！\"],\"body\":\"\"}\n";
  }
  EXPECT_EQ(output, expected);
}

TEST_F(EngineEndToEndTest, DecoratedPagesGetTheInserts) {
  Settings({{"pagetop", "1"}, {"pagedown", "1"}});
  WriteFile(root() / "pagetop.txt", "<div>TOP</div>");
  WriteFile(root() / "pagedown.txt", "<div>BOTTOM</div>");
  WriteFile(root() / "pagescript.txt", ".asp\n");
  Start();
  HttpClient client(host_.port());
  ASSERT_TRUE(client.Send("GET /news.asp HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string response = client.ReadUntilClosed();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(response, HasSubstr("Content-Type: text/html\r\n"));
  EXPECT_THAT(response, HasSubstr("\r\n\r\n\r\n<div>TOP</div>\r\nupstream page /news.asp"
                                  "<div>BOTTOM</div>\r\n"));
  EXPECT_THAT(response, Not(HasSubstr("X-Remove-Me")));  // the child's own headers stay out

  const auto plain = Get("/search.php");  // not a decorated type
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "upstream page /search.php");
}

TEST_F(EngineEndToEndTest, TheLogConsoleLogsInListsAndShows) {
  const std::string digest = Md5Hex("adminsecret123");
  Settings({{"password", ConsoleCheckValue(digest)}});
  Start();
  const auto before = Get("/vgdReadLog/dir/");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);  // the console's pages are not refusals
  EXPECT_THAT(before->body, HasSubstr(Gbk("IIS防火墙登录平台")));

  const auto login = Get("/vgdReadLog/check/" + digest);
  ASSERT_TRUE(login);
  EXPECT_THAT(login->body, HasSubstr(Gbk("OrlentaIIS防火墙管理平台")));
  const auto cookie_header = login->Header("Set-Cookie");
  ASSERT_TRUE(cookie_header);
  EXPECT_THAT(*cookie_header, HasSubstr("; path=/vgdReadLog/; HttpOnly; SameSite=Strict"));
  const std::string cookie = cookie_header->substr(0, 32);

  // The login never reaches the application, even from a browser that sends
  // it everywhere.
  const auto app = Get("/news.asp", {"Cookie: theme=blue; " + cookie});
  ASSERT_TRUE(app);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].headers.at("cookie"), "theme=blue");

  const auto list = Get("/vgdReadLog/dir/", {"Cookie: " + cookie});
  ASSERT_TRUE(list);
  const std::size_t link = list->body.find("/vgdReadLog/file/20");
  ASSERT_NE(link, std::string::npos) << list->body;
  const std::string name = list->body.substr(link + 17, list->body.find('\'', link) - link - 17);

  const auto shown = Get("/vgdReadLog/file/" + name, {"Cookie: " + cookie});
  ASSERT_TRUE(shown);
  EXPECT_THAT(shown->body, HasSubstr(Gbk("<title>服务器日志</title>")));
  EXPECT_THAT(shown->body, HasSubstr(Gbk("OrlentaIIS防火墙系统")));

  // No log holds the login digest: the engine shortens the login path in
  // what the server logs.
  EXPECT_THAT(ReadFile(dir_ / "events.jsonl") + host_.output(), Not(HasSubstr(digest)));
  const std::string access = ReadFile(dir_ / "access.log");
  EXPECT_THAT(access, Not(HasSubstr(digest)));
  EXPECT_THAT(access, HasSubstr("\"GET /vgdReadLog/check/ HTTP/1.1\" 200"));
  EXPECT_THAT(ReadFile(dir_ / "events.jsonl"), HasSubstr("vgdReadLogFilter - login ok"));

  // A delete another site's page asks for is refused; the console's own goes.
  const auto foreign = Get("/vgdReadLog/del/", {"Cookie: " + cookie, "Sec-Fetch-Site: cross-site"});
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(std::filesystem::exists(root() / "log" / name));
  const auto own = Get("/vgdReadLog/del/", {"Cookie: " + cookie, "Sec-Fetch-Site: same-origin"});
  ASSERT_TRUE(own);
  EXPECT_FALSE(std::filesystem::exists(root() / "log" / name));

  const auto logout = Get("/vgdReadLog/logout/", {"Cookie: " + cookie});
  ASSERT_TRUE(logout);
  const auto after = Get("/vgdReadLog/dir/", {"Cookie: " + cookie});
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr(Gbk("IIS防火墙登录平台")));
}

// A post refused for a keyword that the response filter also lists: the
// refusal page names it, but it is the engine's own page, so it arrives whole
// and the page stays open for the author to reword the text.
TEST_F(EngineEndToEndTest, TheEnginesOwnPagesPassItsResponseFilter) {
  WriteFile(root() / "postkeyc.txt", "blackjack\n");
  Start();
  HttpClient client(host_.port());
  const auto refused = client.Request("POST", "/wiki.php?do=save",
                                      {"Content-Type: application/x-www-form-urlencoded"},
                                      "text=play+blackjack+here");
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->body,
              HasSubstr(Gbk("本页发送的信息中含有关键字（blackjack），暂时无法显示！")));
  EXPECT_THAT(refused->body, Not(HasSubstr("document.body.innerHTML = '';")));

  const auto edit = Get("/wiki.php?do=save");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->body, "upstream page /wiki.php?do=save");
  const std::string logs = AttackLogs();
  EXPECT_THAT(logs, HasSubstr(Gbk("本次拦截关键字：blackjack")));
  EXPECT_THAT(logs, Not(HasSubstr(Gbk("] GET From ["))));
}

TEST_F(EngineEndToEndTest, ResetReadsChangedRulesWhileAKeepAliveClientGoesOn) {
  Start();
  HttpClient client(host_.port());
  auto before = client.Request("GET", "/a.asp?x=newattack");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "upstream page /a.asp?x=newattack");

  std::ofstream(root() / "keysql.txt", std::ios::app) << "*newattack*\r\n";
  const RunResult reset = host_.Reset();
  ASSERT_EQ(reset.exit_code, 0) << reset.output;

  // The same connection, now served by the new worker with the new rules.
  const auto after = client.Request("GET", "/a.asp?x=newattack");
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr(Gbk("本页含有特定URL语句，暂时无法显示！")));
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

}  // namespace
}  // namespace varnguard::testing
