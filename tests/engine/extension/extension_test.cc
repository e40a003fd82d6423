// The extension's request handler, driven through a fake server whose
// completion routine the tests run themselves, on another thread.
#include "engine/extension/varnguard_extension.h"

#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/build_config.h"
#include "engine/core/attack_log.h"
#include "engine/core/log_files.h"
#include "engine/core/pages.h"
#include "engine/extension/url_decode.h"
#include "tests/support/attack_log_entries.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_extension_block.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The header text the extension sends with its own pages and with a top insert. The tests compare
// it byte for byte, trailing line ends included.
constexpr const char* kExtensionHeaders = "Content-Type: text/html\r\n\r\n\r\n";

// Each test gets a fresh root folder holding a log folder and the list and insert files the engine
// reads when it is built. It also gets a fake environment whose clock is set to the real time, and
// an extension built on that engine.
class ExtensionTest : public ::testing::Test {
 protected:
  ExtensionTest() {
    // The attack and debug log file names are derived from env_.now, so the helpers below open the
    // same files the engine writes to.
    env_.now = std::time(nullptr);
    std::filesystem::create_directories(root_ / "log");
    // The two script types the gate test treats as inspected: ".PHP" is caught and ".html" is not.
    WriteFile(root_ / "ScriptName.txt", ".asp\n.php\n");
    WriteFile(root_ / "postkeyc.txt", "Casino\n");
    // The insert files hold no line end, yet the decoration tests expect a CRLF after each insert,
    // so the engine adds it when inserting.
    WriteFile(root_ / "pagetop.txt", "<div>TOP</div>");
    WriteFile(root_ / "pagedown.txt", "<div>BOTTOM</div>");
    engine_ = std::make_unique<Engine>(root_.path(), &env_);
    // extension_ is declared after engine_, so it is destroyed first.
    extension_ = std::make_unique<CVarnguardExtension>(*engine_);
  }

  // Tests change settings and lists straight on the engine after its files are loaded; Handle
  // makes the list changes take effect.
  EngineSettings& settings() { return engine_->mutable_settings(); }
  RuleLists& lists() { return engine_->mutable_lists(); }

  // A request of the kind the server hands over.
  static void Prepare(FakeExtensionBlock* fake, const std::string& method, const std::string& url,
                      const std::string& body = "") {
    fake->method = method;
    fake->path_info = url;
    // The translated path is the URL under /srv/www, and it is the last line of each attack log
    // record.
    fake->path_translated = "/srv/www" + url;
    fake->body = body;
    // Every request carries the same URL variable, host and addresses. PostRequestLine builds the
    // expected attack log line from these same values, so the two must change together.
    fake->variables["URL"] = url;
    fake->variables["HTTP_HOST"] = "www.site.com";
    fake->variables["REMOTE_ADDR"] = "10.0.0.9";
    fake->variables["LOCAL_ADDR"] = "10.0.0.1";
  }

  DWORD Handle(FakeExtensionBlock* fake) {
    // A list changed by a test is only used once compiled, so every request compiles the lists
    // again first.
    engine_->CompileLists();  // the tests change lists after the load
    return extension_->HttpExtensionProc(fake->ecb());
  }

  // Handles a request that is handed on and runs its completion routine on
  // another thread, as the server does.
  DWORD HandleAndComplete(FakeExtensionBlock* fake) {
    const DWORD result = Handle(fake);
    // Only a pending result has a completion routine to run. It runs on a new thread that is
    // joined before returning, so the fake's record is complete when the test reads it.
    if (result == HSE_STATUS_PENDING) std::thread([fake] { fake->RunCompletion(); }).join();
    return result;
  }

  std::vector<std::string> AttackLogEntries() {
    // Reads the attack log for the day of env_.now, one string per line.
    return testing::AttackLogEntries(root_ / "log" / AttackLogFileName(env_.now));
  }

  // The request line an attack log record holds for a post built by Prepare, after the given
  // opening text.
  std::string PostRequestLine(std::string_view opening, const std::string& url) {
    return AttackLogRequestLine(opening, "10.0.0.9", "10.0.0.1", "www.site.com", url, "");
  }

  TempDir root_;
  FakeEnv env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CVarnguardExtension> extension_;
};

TEST_F(ExtensionTest, RegistersAsVersionSix) {
  HSE_VERSION_INFO version{};
  EXPECT_EQ(extension_->GetExtensionVersion(&version), TRUE);
  // The version number and the description are compared as fixed values; unloading is accepted as
  // well.
  EXPECT_EQ(version.dwExtensionVersion, 0x60000u);
  EXPECT_STREQ(version.lpszExtensionDesc, "Varnguard Extension");
  EXPECT_EQ(extension_->TerminateExtension(HSE_TERM_MUST_UNLOAD), TRUE);
}

TEST_F(ExtensionTest, AGetIsHandedOnAndEndedByTheCompletionRoutine) {
  FakeExtensionBlock fake;
  Prepare(&fake, "GET", "/index.asp");
  fake.child_output = "<html>page</html>";
  // A plain GET runs the child request and returns pending. The completion routine then copies the
  // child's output to the client and ends the session once.
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
  ASSERT_EQ(fake.exec_url_calls.size(), 1u);
  const auto& call = fake.exec_url_calls[0];
  EXPECT_TRUE(call.url_empty && call.method_empty && call.headers_empty && call.user_empty &&
              call.entity_empty);
  EXPECT_EQ(call.flags, HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR);
  // The completion routine is registered before the child runs, and the child's status is read
  // before the session ends.
  EXPECT_EQ(fake.service_requests,
            (std::vector<DWORD>{HSE_REQ_IO_COMPLETION, HSE_REQ_EXEC_URL,
                                HSE_REQ_GET_EXEC_URL_STATUS, HSE_REQ_DONE_WITH_SESSION}));
  EXPECT_EQ(fake.written, "<html>page</html>");
  EXPECT_EQ(fake.done_with_session_calls, 1);
}

// The URL may be 2000 characters: one more ends the request as a success with nothing written and
// no child. 2048 characters do not fit the buffer the URL is read into, so the read fails. A query
// string over 2000, a translated path of 261 or a wrong answer to the URL size probe is an error.
TEST_F(ExtensionTest, IntakeLimits) {
  const struct {
    const char* name;
    std::function<void(FakeExtensionBlock&)> change;
    DWORD result;
  } cases[] = {
      {"URL of 2000 characters",
       [](FakeExtensionBlock& f) { f.variables["URL"] = "/" + std::string(1999, 'u'); },
       HSE_STATUS_PENDING},
      {"URL of 2001 characters",
       [](FakeExtensionBlock& f) { f.variables["URL"] = "/" + std::string(2000, 'u'); },
       HSE_STATUS_SUCCESS},
      {"URL too long for its buffer",
       [](FakeExtensionBlock& f) { f.variables["URL"] = "/" + std::string(2047, 'u'); },
       HSE_STATUS_ERROR},
      {"no URL", [](FakeExtensionBlock& f) { f.variables.erase("URL"); }, HSE_STATUS_ERROR},
      {"query string of 2001",
       [](FakeExtensionBlock& f) { f.query_string = std::string(2001, 'q'); }, HSE_STATUS_ERROR},
      {"query string of 2000",
       [](FakeExtensionBlock& f) { f.query_string = std::string(2000, 'q'); }, HSE_STATUS_PENDING},
      {"translated path of 261",
       [](FakeExtensionBlock& f) { f.path_translated = "/" + std::string(260, 't'); },
       HSE_STATUS_ERROR},
      {"URL size probe answered wrongly",
       [](FakeExtensionBlock& f) { f.probe_error = ERROR_INVALID_PARAMETER; }, HSE_STATUS_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, "GET", "/index.asp");
    c.change(fake);
    EXPECT_EQ(HandleAndComplete(&fake), c.result);
    // No case writes a page, and only requests that pass intake run the child.
    EXPECT_EQ(fake.written, "");
    EXPECT_EQ(fake.exec_url_calls.size(), c.result == HSE_STATUS_PENDING ? 1u : 0u);
  }
  // Both the missing URL and the one too long for its buffer are failed reads.
  EXPECT_EQ(env_.EventsStartingWith("Extension - pECB->GetServerVariable URL err").size(), 2u);
}

// Posts of the web shell pattern "<% eval request(...) %>", with every field
// of the gate at its edges.
TEST_F(ExtensionTest, OnlyPostsWithinTheGateAreInspected) {
  // Each %25 decodes to %, so the shell text is complete only after the body is URL-decoded.
  const std::string shell = "a=<%25eval request(\"x\")%25>";
  // The gate admits a total size from 11 to 49151 bytes, the method POST in any case, and a listed
  // script type in any case. The type runs from the last dot of the path, so "/site.old/page"
  // gives an unlisted type. A type over 32 characters is an error, counting its dot, and so is a
  // dotless path over 32.
  const struct {
    const char* name;
    std::string method;
    std::string url;
    DWORD total;
    DWORD result;  // SUCCESS: blocked with page 138; PENDING: handed on
  } cases[] = {
      {"10 bytes", "POST", "/a.asp", 10, HSE_STATUS_PENDING},
      {"11 bytes", "POST", "/a.asp", 11, HSE_STATUS_SUCCESS},
      {"49151 bytes", "POST", "/a.asp", 49151, HSE_STATUS_SUCCESS},
      {"49152 bytes", "POST", "/a.asp", 49152, HSE_STATUS_PENDING},
      {"lower-case post", "post", "/a.asp", 100, HSE_STATUS_SUCCESS},
      {"get", "GET", "/a.asp", 100, HSE_STATUS_PENDING},
      {"type in other case", "POST", "/a.PHP", 100, HSE_STATUS_SUCCESS},
      {"unlisted type", "POST", "/a.html", 100, HSE_STATUS_PENDING},
      {"no dot: the whole path is the type", "POST", "/form", 100, HSE_STATUS_PENDING},
      {"dot in a folder name", "POST", "/site.old/page", 100, HSE_STATUS_PENDING},
      {"type of 32 characters", "POST", "/a." + std::string(31, 'x'), 100, HSE_STATUS_PENDING},
      {"type of 33 characters", "POST", "/a." + std::string(32, 'x'), 100, HSE_STATUS_ERROR},
      {"whole path over 32 characters", "POST", "/" + std::string(40, 'p'), 100, HSE_STATUS_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, c.method, c.url, shell);
    fake.total_bytes = c.total;
    EXPECT_EQ(HandleAndComplete(&fake), c.result);
    // A blocked post gets exactly one header, "200 OK" under this fixture's settings, followed by
    // the web shell page.
    if (c.result == HSE_STATUS_SUCCESS) {
      ASSERT_EQ(fake.sent_headers.size(), 1u);
      EXPECT_EQ(fake.sent_headers[0].status, "200 OK");
      EXPECT_EQ(fake.sent_headers[0].headers, kExtensionHeaders);
      EXPECT_EQ(fake.written, vgdGetRes2(*engine_, kPageWebShell));
    } else {
      EXPECT_EQ(fake.written, "");
    }
  }
  EXPECT_THAT(AttackLogEntries(), IsEmpty());  // shells go to the debug log only
}

TEST_F(ExtensionTest, WhiteListedHostsAndLongPathsAreHandled) {
  lists().arrPostDna = {"www.site.com:8080"};
  FakeExtensionBlock with_port, without_port, long_translated, long_path_info;
  for (FakeExtensionBlock* fake : {&with_port, &without_port, &long_translated, &long_path_info}) {
    Prepare(fake, "POST", "/a.asp", "x=<% execute request(1) %>");
  }
  // The white-list entry holds the port, and the host differs from it only in case, so this post
  // is handed on uninspected. The same post without the port is blocked.
  with_port.variables["HTTP_HOST"] = "WWW.site.com:8080";
  EXPECT_EQ(HandleAndComplete(&with_port), static_cast<DWORD>(HSE_STATUS_PENDING));
  EXPECT_EQ(HandleAndComplete(&without_port), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  // "/srv/" + 250 + "/a.asp" is 261 characters, the same length intake refuses, so both this path
  // and a path_info of 2001 characters end in an error.
  long_translated.path_translated = "/srv/" + std::string(250, 'd') + "/a.asp";
  EXPECT_EQ(HandleAndComplete(&long_translated), static_cast<DWORD>(HSE_STATUS_ERROR));
  long_path_info.path_info = "/" + std::string(2000, 'p');
  EXPECT_EQ(HandleAndComplete(&long_path_info), static_cast<DWORD>(HSE_STATUS_ERROR));
}

TEST_F(ExtensionTest, AnOverlongHostIsNotedAndThePostStillInspected) {
  FakeExtensionBlock fake;
  Prepare(&fake, "POST", "/a.asp", "x=<% execute request(1) %>");
  // A 256-character host does not fit its buffer. The failed read becomes a single attack log
  // line, and the post is still inspected and blocked.
  fake.variables["HTTP_HOST"] = std::string(256, 'h');
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_THAT(AttackLogEntries(), ElementsAre("Extension - ERROR_INSUFFICIENT_BUFFER"));
}

TEST_F(ExtensionTest, EveryPatternStopsItsPostPlainAndPercentEncoded) {
  const struct {
    std::string body;
    int page;
  } cases[] = {
      {"<% Execute Request(\"a\") %>", kPageWebShell},
      {"<% EVAL request(\"a\") %>", kPageWebShell},
      {"<?php require($_REQUEST['x']); ?>", kPageWebShell},
      {"<% Response.Write(eval(Request.Item(\"z\"))) %>", kPageWebShell},
      {"<% eval(Request.Item[\"z\"],\"unsafe\") %>", kPageWebShell},
      {"<SCRIPT language=VBScript runat=server>execute request(\"a\")</SCRIPT>", kPageWebShell},
      {"<iframe src=http://x width=0 height=0></iframe>", kPageFrameInjection},
      {"<script language=javascript src=http://x/a.js></script>", kPageFrameInjection},
      {"<script language=JScript.Encode src=http://x></script>", kPageFrameInjection},
      {"<body onload=window.location='http://x'></body>", kPageFrameInjection},
  };
  // Writes < > % ( ) as % and two capital hex digits, so "<" becomes "%3C". The encoded body then
  // matches only once it is decoded.
  const auto encode = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<' || c == '>' || c == '%' || c == '(' || c == ')') {
        char escape[4];
        std::snprintf(escape, sizeof(escape), "%%%02X", static_cast<unsigned char>(c));
        out += escape;
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    // Each body is sent as written and percent-encoded. Both forms must be blocked with the same
    // page: the web shell page for shells and the frame page for frames, remote scripts and
    // redirects.
    for (const std::string& body : {"content=" + c.body, "content=" + encode(c.body)}) {
      SCOPED_TRACE(body);
      FakeExtensionBlock fake;
      Prepare(&fake, "POST", "/a.asp", body);
      EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_SUCCESS));
      EXPECT_EQ(fake.written, vgdGetRes2(*engine_, c.page));
    }
  }
}

TEST_F(ExtensionTest, SwitchesChooseTheChecksAndAnEscapedZeroEndsTheBody) {
  // blockmuma turns the shell check on and off and blockguama the frame check, each on its own. A
  // zero byte, raw or written as %00, ends the body, so a shell after it is never seen.
  const std::string shell = "a=<% eval request(1) %>";
  const std::string frame = "a=<iframe src=x width=1 height=1></iframe>";
  const struct {
    const char* name;
    int muma, guama;
    std::string body;
    DWORD result;
  } cases[] = {
      {"shell check off", 0, 1, shell, HSE_STATUS_PENDING},
      {"frame check still on", 0, 1, frame, HSE_STATUS_SUCCESS},
      {"frame check off", 1, 0, frame, HSE_STATUS_PENDING},
      {"escaped zero before the shell", 1, 1, "a=%00" + shell, HSE_STATUS_PENDING},
      {"raw zero before the shell", 1, 1, std::string("a=\0", 3) + shell, HSE_STATUS_PENDING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().blockmuma = c.muma;
    settings().blockguama = c.guama;
    FakeExtensionBlock fake;
    Prepare(&fake, "POST", "/a.asp", c.body);
    // A total of 100 keeps every body inside the 11 to 49151 range the gate admits.
    fake.total_bytes = 100;
    EXPECT_EQ(HandleAndComplete(&fake), c.result);
  }
}

// The extension's refusals name their check and rule to the server and
// answer with the block status; a post that passes tells nothing.
TEST_F(ExtensionTest, RefusalsNameCheckAndRuleToTheServerAndUseTheBlockStatus) {
  using Block = FakeExtensionBlock::ReportedBlock;
  lists().arrPostKeyc = {"赌场"};
  // Each refusal is reported once, as a check name and a rule. For the two built-in checks, the
  // rule is the name of the switch that turns the check on.
  const struct {
    const char* name;
    std::string body;
    std::vector<Block> blocks;
  } cases[] = {
      {"passes", "msg=hello+there", {}},
      {"web shell", "a=<% eval request(1) %>", {{"webshell", "blockmuma"}}},
      {"injected frame", "a=<iframe src=x width=1 height=1></iframe>", {{"frame", "blockguama"}}},
      {"keyword in GBK", "msg=去赌场吧", {{"postkeyword", "\xE8\xB5\x8C\xE5\x9C\xBA"}}},
  };
  // The block status chooses the refusal's status line: 200 gives "200 OK" and 404 gives "404 Not
  // Found". A post that passes reports nothing under either status.
  for (const int blockstatus : {200, 404}) {
    settings().blockstatus = blockstatus;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(blockstatus));
      FakeExtensionBlock fake;
      Prepare(&fake, "POST", "/a.asp", c.body);
      // The handler's result is not checked here; only the reports and the header are.
      HandleAndComplete(&fake);
      EXPECT_EQ(fake.reported_blocks, c.blocks);
      if (c.blocks.empty()) continue;
      ASSERT_EQ(fake.sent_headers.size(), 1u);
      EXPECT_EQ(fake.sent_headers[0].status, blockstatus == 200 ? "200 OK" : "404 Not Found");
    }
  }
}

// %XX with two hex digits of either case becomes its byte, and a % with fewer than two bytes after
// it stays as it is. "+" and malformed escapes stay too, and a decoded zero ends the text.
// Example: "%%41" keeps the first % because "%4" follows it, then decodes "%41" to "A", giving
// "%A".
TEST(UrlDecodeTest, DecodesEscapesExceptAtTheEnd) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"%3C%25eval%25%3E", "<%eval%>"},
      {"ab%41", "abA"},  // an escape as the last three bytes
      {"ab%4", "ab%4"},  // "%" in one of the last two positions
      {"abc%", "abc%"},
      {"%zz%4g", "%zz%4g"},  // not two hexadecimal digits
      {"a+b", "a+b"},
      {"%e4%B8%ad", "\xE4\xB8\xAD"},
      {"x%00y", "x"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(vgdUrlDecode(c.in), c.out) << c.in;
}

TEST_F(ExtensionTest, BlockingKeywordSendsItsPageAndRecord) {
  lists().arrPostKeyc = {"Casino", "Poker"};
  lists().arrPostKeyb = {"lottery"};
  FakeExtensionBlock fake;
  // "CA.SI-NO" matches "Casino" because the post is compared without case and without the dots and
  // dashes between its letters.
  Prepare(&fake, "POST", "/a.asp", "msg=best+CA.SI-NO+and+poker+lottery");
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  // The page names the keyword in lower case, while the attack log below keeps the list's
  // spelling, "Casino".
  const std::string message = "本页发送的信息中含有关键字（casino），暂时无法显示！";
  // The page is compared byte for byte. The message appears twice, once in the paragraph and once
  // in the commented-out alert.
  EXPECT_EQ(fake.written,
            "<html>\r\n<head>\r\n<meta http-equiv=\"Content-Language\" content=\"zh-cn\">\r\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\r\n"
            "<title>OrlentaIIS防火墙 " +
                std::string(build::kVendorWebAddress) +
                "</title>\r\n</head>\r\n<body>\r\n<br><br><br>\r\n<p align=\"center\">" + message +
                "</p>\r\n<script type='text/javascript' language='javascript'>\r\n"
                "//window.alert ('" +
                message +
                "');\r\n"
                "document.execCommand(\"stop\");\r\n</script>\r\n</body>\r\n</html>");
  // The first blocking keyword decides; nothing after it is looked at.
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次拦截关键字：Casino",
                          PostRequestLine(kOpenPostBlocked, "/a.asp"), "/srv/www/a.asp"));

  // With showpostkeyword at 0, the page gives a general message that names no keyword.
  settings().showpostkeyword = 0;
  FakeExtensionBlock generic;
  Prepare(&generic, "POST", "/b.asp", "msg=casino casino");
  HandleAndComplete(&generic);
  EXPECT_THAT(generic.written,
              HasSubstr("<p align=\"center\">本页发送的信息中含有特定关键字，暂时无法显示！</p>"));
}

// The response filter lets the engine's own pages pass: every byte of the
// extension's pages goes out marked, the decoration of a site's page does not.
TEST_F(ExtensionTest, TheExtensionsPagesGoOutMarkedAsItsOwn) {
  // pagetop on and .asp as a page script make the GET case a decorated site page, while the other
  // cases are refusals.
  lists().arrPostKeyc = {"casino"};
  settings().pagetop = 1;
  lists().arrPageScript = {".asp"};
  const struct {
    const char* name;
    const char* method;
    std::string body;
    bool own;
  } cases[] = {
      {"keyword page", "POST", "msg=play+casino+now", true},
      {"web shell page", "POST", "msg=%3C%25eval%20request(%22x%22)%25%3E", true},
      {"frame page", "POST", "msg=<iframe src=http://x width=0 height=0></iframe>", true},
      {"top of a decorated page", "GET", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, c.method, "/a.asp", c.body);
    std::vector<bool> marks;
    // Records, for each write to the client, whether OwnPageScope is active at that moment. Every
    // write of a refusal page must be marked, and no write of a decorated page may be.
    fake.on_output = [&](std::string_view) { marks.push_back(OwnPageScope::Active()); };
    HandleAndComplete(&fake);
    ASSERT_FALSE(marks.empty());
    for (const bool mark : marks) EXPECT_EQ(mark, c.own);
    // The scope is closed by the time the request is done, so later output on this thread is not
    // taken for the engine's own.
    EXPECT_FALSE(OwnPageScope::Active());
  }
}

// With blocking off, every keyword found is written as its own record and the post is handed on.
// The order is the list order, arrPostKeyc then arrPostKeyb, not the body order: "poker casino
// lottery" gives casino, poker, lottery. "absent" writes nothing.
TEST_F(ExtensionTest, LoggingOnlyWritesEveryKeywordAndHandsOn) {
  settings().blockpostkeyword = 0;
  lists().arrPostKeyc = {"casino", "poker", "absent"};
  lists().arrPostKeyb = {"lottery"};
  FakeExtensionBlock fake;
  Prepare(&fake, "POST", "/a.asp", "msg=poker casino lottery");
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
  const std::string line = PostRequestLine(kOpenPostLogged, "/a.asp");
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次记录关键字：casino", line, "/srv/www/a.asp", "---",
                          "本次记录关键字：poker", line, "/srv/www/a.asp", "---",
                          "本次记录关键字：lottery", line, "/srv/www/a.asp"));
}

TEST_F(ExtensionTest, KeywordsAreFoundInGbkAndInUtf8Posts) {
  lists().arrPostKeyc = {"\xB6\xC4\xB2\xA9"};  // 赌博 in GBK, as the list file holds it
  const struct {
    const char* name;
    std::string body;
    DWORD result;
  } cases[] = {
      {"GBK post", "q=\xB6\xC4 \xB2\xA9", HSE_STATUS_SUCCESS},
      {"UTF-8 post", "q=%E8%B5%8C%E5%8D%9A", HSE_STATUS_SUCCESS},
      {"other text", "q=%E4%B8%AD%E6%96%87", HSE_STATUS_PENDING},
  };
  // The keyword, held in GBK, is found in a GBK post even with a space between its two halves, and
  // in the percent-encoded UTF-8 post of the second case. The third text passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, "POST", "/a.asp", c.body);
    fake.total_bytes = 100;
    EXPECT_EQ(HandleAndComplete(&fake), c.result);
  }
  lists().arrPostKeyc = {"a b", "a.b", "<b>"};  // hold filtered characters: never match
  FakeExtensionBlock fake;
  // Each entry appears literally in the body, yet the post passes. The post loses the filtered
  // characters before matching while the entries keep them.
  Prepare(&fake, "POST", "/a.asp", "q=a b a.b <b> ab");
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
}

// The compiled keyword lists answer as the walk the debug log narrates: the
// same answers and the same records, in list order, for GBK and UTF-8 posts.
TEST_F(ExtensionTest, CompiledKeywordsAndTheNarratedWalkDecideAlike) {
  // "\201" is the byte 0x81, a GBK lead byte before ASCII, written in octal
  // because a hex escape would take the letters after it; the lists below too.
  const std::vector<std::string> bodies = {"q=\xB6\xC4 \xB2\xA9 and POKER",
                                           "q=%E8%B5%8C%E5%8D%9A+poker",
                                           "q=Lottery+Casino",
                                           "q=\201ABC+\201abc",
                                           "q=%E4%B8%AD%E6%96%87",
                                           "q=plain+text"};
  // For blocking on and off, the six bodies run once without the debug log and once with it. The
  // responses and the attack log records must be the same in both runs.
  for (const int blocking : {1, 0}) {
    std::vector<std::string> outcomes[2];
    for (const int debug : {0, 1}) {
      settings().blockpostkeyword = blocking;
      settings().writedebuginfo = debug;
      // Entries appear in both lists and in mixed case, and "\xB2\xA9" is the tail of a longer GBK
      // entry. Both paths must therefore agree on order, case and where a match may start.
      lists().arrPostKeyc = {"Poker", "\xB6\xC4\xB2\xA9", "casino", "\201Abc", "absent"};
      lists().arrPostKeyb = {"LOTTERY", "\xB2\xA9", "poker", "\201abc"};
      // The log folder is emptied before each run, so the attack log holds that run's records
      // only.
      std::filesystem::remove_all(root_ / "log");
      std::filesystem::create_directories(root_ / "log");
      for (const std::string& body : bodies) {
        FakeExtensionBlock fake;
        Prepare(&fake, "POST", "/a.asp", body);
        fake.total_bytes = 100;
        const DWORD result = HandleAndComplete(&fake);
        outcomes[debug].push_back(std::to_string(result) + " " + fake.written);
      }
      for (const std::string& entry : AttackLogEntries()) outcomes[debug].push_back(entry);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "blocking " << blocking;
    // At least 19 lines, six results plus more than twelve log lines, so two nearly empty runs
    // cannot compare equal.
    EXPECT_GT(outcomes[0].size(), bodies.size() + 12) << ::testing::PrintToString(outcomes[0]);
  }
}

TEST_F(ExtensionTest, FailedAnswersAreErrorsAndFreeTheUrlCopy) {
  const struct {
    const char* name;
    std::function<void(FakeExtensionBlock&)> fail;
  } cases[] = {
      {"header refused", [](FakeExtensionBlock& f) { f.fail_send_header = true; }},
      {"page write fails", [](FakeExtensionBlock& f) { f.fail_write = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, "POST", "/a.asp", "x=<% eval request(1) %>");
    c.fail(fake);
    // Handle is called directly, since an error leaves no completion to run. The fake must hold no
    // completion routine.
    EXPECT_EQ(Handle(&fake), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(fake.completion, nullptr);
  }
}

// Page decoration: which inserts a qualifying page gets.
TEST_F(ExtensionTest, DecorationFollowsTheSwitchesAndTheChildStatus) {
  // ".ASP" in the list matches "/a.asp", so the script type list is compared without case.
  lists().arrPageScript = {".ASP"};
  // A top insert sends our header and goes before the child's output. A bottom insert is added
  // only when the child answered 200, and without a top insert no header of ours is sent. Posts,
  // unlisted types and both switches off leave the page alone. Decorated cases expect the child
  // flags 6, the others 4.
  const struct {
    const char* name;
    int top, down;
    std::string method;
    std::string url;
    USHORT child_status;
    DWORD flags;
    std::vector<FakeExtensionBlock::SentHeader> headers;
    std::string written;
  } cases[] = {
      {"top only",
       1,
       0,
       "GET",
       "/a.asp",
       200,
       6,
       {{"200 OK", kExtensionHeaders}},
       "<div>TOP</div>\r\nCHILD"},
      {"both",
       1,
       1,
       "GET",
       "/a.asp",
       200,
       6,
       {{"200 OK", kExtensionHeaders}},
       "<div>TOP</div>\r\nCHILD<div>BOTTOM</div>\r\n"},
      {"bottom only: no header of ours",
       0,
       1,
       "get",
       "/a.asp",
       200,
       6,
       {},
       "CHILD<div>BOTTOM</div>\r\n"},
      {"child not 200: no bottom",
       1,
       1,
       "GET",
       "/a.asp",
       302,
       6,
       {{"200 OK", kExtensionHeaders}},
       "<div>TOP</div>\r\nCHILD"},
      {"post never decorated", 1, 1, "POST", "/a.asp", 200, 4, {}, "CHILD"},
      {"unlisted script type", 1, 1, "GET", "/a.php", 200, 4, {}, "CHILD"},
      {"switches off", 0, 0, "GET", "/a.asp", 200, 4, {}, "CHILD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().pagetop = c.top;
    settings().pagedown = c.down;
    FakeExtensionBlock fake;
    Prepare(&fake, c.method, c.url, "a=1");
    fake.child_output = "CHILD";
    fake.exec_status.uHttpStatusCode = c.child_status;
    // Decorated or not, a GET to a listed type is handed on and ends through the completion
    // routine exactly once.
    EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
    ASSERT_EQ(fake.exec_url_calls.size(), 1u);
    EXPECT_EQ(fake.exec_url_calls[0].flags, c.flags);
    ASSERT_EQ(fake.sent_headers.size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(fake.sent_headers[i].status, c.headers[i].status);
      EXPECT_EQ(fake.sent_headers[i].headers, c.headers[i].headers);
    }
    EXPECT_EQ(fake.written, c.written);
    EXPECT_EQ(fake.done_with_session_calls, 1);
  }
}

TEST_F(ExtensionTest, DecorationHostTestByPagedn) {
  settings().pagetop = 1;
  lists().arrPageScript = {".asp"};
  // With pagedn 1, every host is decorated except listed ones, compared without case. With pagedn
  // 2, only listed hosts are decorated, and the port must match the entry.
  const struct {
    const char* name;
    int pagedn;
    std::vector<std::string> hosts;
    std::string host;
    bool decorated;
  } cases[] = {
      {"1, empty list: every host", 1, {}, "www.site.com", true},
      {"2, empty list: none", 2, {}, "www.site.com", false},
      {"1, listed host is left out", 1, {"WWW.SITE.COM"}, "www.site.com", false},
      {"2, listed host", 2, {"www.site.com"}, "www.site.com", true},
      {"2, port must match", 2, {"www.site.com"}, "www.site.com:8080", false},
      {"2, entry with the port", 2, {"www.site.com:8080"}, "www.site.com:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().pagedn = c.pagedn;
    lists().arrPageDn = c.hosts;
    FakeExtensionBlock fake;
    Prepare(&fake, "GET", "/a.asp");
    fake.variables["HTTP_HOST"] = c.host;
    HandleAndComplete(&fake);
    EXPECT_EQ(fake.exec_url_calls.at(0).flags, c.decorated ? 6u : 4u);
    EXPECT_EQ(fake.written.starts_with("<div>TOP</div>"), c.decorated);
  }
}

TEST_F(ExtensionTest, HandOffFailuresAreErrorsWithoutTheCompletionRoutine) {
  settings().pagetop = 1;
  lists().arrPageScript = {".asp"};
  const struct {
    const char* name;
    std::function<void(FakeExtensionBlock&)> fail;
    std::size_t exec_calls;
  } cases[] = {
      {"header before the top insert refused",
       [](FakeExtensionBlock& f) { f.fail_send_header = true; }, 0},
      {"top insert cannot be written", [](FakeExtensionBlock& f) { f.fail_write = true; }, 0},
      {"completion routine refused", [](FakeExtensionBlock& f) { f.fail_io_completion = true; }, 0},
      {"child refused", [](FakeExtensionBlock& f) { f.fail_exec_url = true; }, 0},
  };
  // When a top insert is due, the header and the insert are written, then the completion routine
  // is set, then the child runs. A failure at any step returns an error, runs no child and never
  // ends the session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, "GET", "/a.asp");
    c.fail(fake);
    EXPECT_EQ(Handle(&fake), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(fake.exec_url_calls.size(), c.exec_calls);
    EXPECT_EQ(fake.done_with_session_calls, 0);
  }
}

TEST_F(ExtensionTest, AnUnreadableChildStatusStillEndsTheRequest) {
  settings().pagedown = 1;
  lists().arrPageScript = {".asp"};
  FakeExtensionBlock fake;
  Prepare(&fake, "GET", "/a.asp");
  // With pagedown on, a failed read of the child's status writes no bottom insert, yet the session
  // is still ended.
  fake.fail_exec_status = true;
  EXPECT_EQ(HandleAndComplete(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
  EXPECT_EQ(fake.written, "");
  EXPECT_EQ(fake.done_with_session_calls, 1);
}

TEST_F(ExtensionTest, DebugLogTracesTheHandlerWithoutBodiesUnlessAskedFor) {
  settings().writedebuginfo = 1;
  FakeExtensionBlock fake;
  Prepare(&fake, "POST", "/a.asp", "secret=swordfish");
  HandleAndComplete(&fake);
  const std::string log = ReadFile(root_ / "log" / DebugLogFileName(env_.now));
  for (const std::string& line :
       {std::string(58, '='), std::string("Extension - strURL = /a.asp,6"),
        std::string("Extension - ---------------- POST ----------------"),
        std::string("Extension - strfilescript = .asp"), std::string("Extension - HTTP_HOST OK"),
        std::string("Extension - Request Received: URL=/a.asp"),
        std::string("Extension - HSE_REQ_EXEC_URL OK"),
        std::string("ExecUrlCompletion - HSE_REQ_DONE_WITH_SESSION OK")}) {
    // Each trace line in the debug log ends with CRLF.
    EXPECT_THAT(log, HasSubstr(line + "\r\n"));
  }
  // The post body stays out of the debug log by default.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("swordfish")));
  // With writepostinfo set, the body is written raw, before any decoding.
  settings().writepostinfo = 1;
  FakeExtensionBlock traced;
  Prepare(&traced, "POST", "/a.asp", "secret=swordfish");
  HandleAndComplete(&traced);
  EXPECT_THAT(ReadFile(root_ / "log" / DebugLogFileName(env_.now)),
              HasSubstr("Extension - strAvailableTemp(raw) = secret=swordfish\r\n"));
}

}  // namespace
}  // namespace varnguard::testing
