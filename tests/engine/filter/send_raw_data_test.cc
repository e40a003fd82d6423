// OnSendRawData: response keywords in outgoing blocks.
#include <gmock/gmock.h>

#include "common/build_config.h"
#include "engine/core/attack_log.h"
#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every test starts with .asp as the only inspected type and casino as the only response keyword,
// then changes lists or settings as it needs.
class SendRawDataTest : public FilterTest {
 protected:
  SendRawDataTest() {
    WriteFile(root_ / "ScriptName.txt", ".asp\n");
    WriteFile(root_ / "getkeyc.txt", "casino\n");
    StartFilter();
  }

  DWORD Send(const TestRequest& request, const std::string& block, FakeFilterContext* fake) {
    // Compiling here makes each call see the lists as the test left them.
    engine().CompileLists();  // the tests change lists after the load
    // Describe sets the server variables the filter reads for this request, so it must come before
    // the notification.
    Describe(request, fake);
    return filter().HttpFilterProc(fake->pfc(), SF_NOTIFY_SEND_RAW_DATA, fake->raw_data(block));
  }

  std::string RequestLine(std::string_view opening, const TestRequest& r) {
    // Builds the request line of an attack-log record from the request's client, server, host,
    // path and query.
    return AttackLogRequestLine(opening, r.client, r.server, r.host, r.path, r.query);
  }

  // The script's texts are \u escapes, readable in a page of any charset.
  static std::string Script(const char* alert) {
    // The leading >, "> and /> lines close any tag or attribute the block broke off in, so the
    // script that follows runs; it empties the body, sets the title and stops loading.
    return std::string(
               "\r\n >\r\n \">\r\n />\r\n >\r\n"
               " <script type='text/javascript' language='javascript'>\r\n"
               "document.body.innerHTML = '';\r\n"
               "document.title = 'OrlentaIIS\\u9632\\u706b\\u5899 ") +
           std::string(build::kVendorWebAddress) + "';\r\n" + alert +
           "\r\ndocument.execCommand(\"stop\");\r\n</script></body></html>";
  }
};

TEST_F(SendRawDataTest, BlockingKeywordBlanksThePageAndRemembersTheUrl) {
  const TestRequest request{.path = "/page.asp", .query = "p=1"};
  FakeFilterContext fake;
  // The byte filter drops the '-' inside the word, so ca-sino matches casino.
  EXPECT_EQ(Send(request, "HTTP/1.1 200 OK\r\n\r\n<p>ca-sino</p>", &fake),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  // The block is replaced by the script, whose alert names the keyword because showkeyword is on.
  EXPECT_EQ(fake.written,
            Script("window.alert ('\\u672c\\u9875\\u542b\\u6709\\u5173\\u952e\\u5b57\\uff08"
                   "casino\\uff09\\uff0c\\u6682\\u65f6\\u65e0\\u6cd5\\u663e\\u793a\\uff01');"));
  EXPECT_EQ(fake.denial_header_calls, 1);
  // The record holds the keyword, the request line and the physical path read from
  // SCRIPT_TRANSLATED.
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次拦截关键字：casino", RequestLine(kOpenGetBlocked, request),
                          "/srv/www/page.asp"));

  FakeFilterContext next;
  // The URL is remembered: a later request for it in other letter case is refused in UrlMap with
  // the keyword page, before any response exists.
  EXPECT_EQ(UrlMap({.path = "/PAGE.asp", .query = "P=1"}, &next),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(next.Response(), PageResponse(PageBody(kPageKeyword, "casino")));

  // With showkeyword off, the alert names no keyword.
  settings().showkeyword = 0;
  FakeFilterContext generic;
  Send({.path = "/other.asp"}, "casino", &generic);
  EXPECT_EQ(generic.written,
            Script("window.alert ('\\u672c\\u9875\\u542b\\u6709\\u7279\\u5b9a\\u5173\\u952e"
                   "\\u5b57\\uff0c\\u6682\\u65f6\\u65e0\\u6cd5\\u663e\\u793a\\uff01');"));
}

// Only the page bytes go through the byte filter, not the keyword, so a keyword holding a removed
// byte can never match; the block is read up to its first zero byte, and a UTF-8 page is converted
// before matching.
TEST_F(SendRawDataTest, WhatTheByteFilterLeavesDecides) {
  const struct {
    const char* name;
    std::string keyword;
    std::string block;
    bool hit;
  } cases[] = {
      {"separators inside the word", "casino", "c a\r\ns-i(n)o", true},
      {"case counts", "casino", "Casino", false},
      {"keyword holding a removed byte", "ca sino", "ca sino", false},
      {"keyword holding <", "<b>", "<b>", false},
      {"kept characters", "a.b/c=d?e", "a.b/c=d?e", true},
      {"text after a zero byte is not seen", "casino", std::string("ok\0casino", 9), false},
      {"second GBK byte equal to a removed byte goes too", "\xB0\xA1", "\xB0\x40\xA1", true},
      {"GBK keyword in a GBK page", "\xB6\xC4\xB2\xA9", "<p>\xB6\xC4\xB2\xA9</p>", true},
      {"GBK keyword in a UTF-8 page", "\xB6\xC4\xB2\xA9", "<p>\xE8\xB5\x8C\xE5\x8D\x9A</p>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts in play only its own keyword; Send recompiles the list.
    lists().arrGetKeyc = {c.keyword};
    FakeFilterContext fake;
    // The case name as query gives each case its own URL.
    EXPECT_EQ(Send({.path = "/x.asp", .query = c.name}, c.block, &fake),
              c.hit ? static_cast<DWORD>(SF_STATUS_REQ_FINISHED)
                    : static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  }
}

TEST_F(SendRawDataTest, UninspectedResponsesPassUnchanged) {
  // The host is listed in lower case; a request naming it in another case is still skipped.
  lists().arrGetDna = {"trusted.com"};
  const struct {
    const char* name;
    TestRequest request;
    bool own_page;  // written while the engine writes a page of its own
  } cases[] = {
      {"unlisted type", {.path = "/a.gif"}, false},
      {"no dot", {.path = "/dir/"}, false},
      {"white-listed host in other case", {.host = "TRUSTED.com", .path = "/a.asp"}, false},
      {"the engine's own page", {.path = "/a.asp"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    std::optional<OwnPageScope> own;
    // While an OwnPageScope lives, the engine counts as writing its own page, and responses are
    // not inspected.
    if (c.own_page) own.emplace();
    EXPECT_EQ(Send(c.request, "casino", &fake),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    // An uninspected response is left to the server, so the filter writes nothing.
    EXPECT_EQ(fake.written, "");
  }
  EXPECT_THAT(AttackLogEntries(), IsEmpty());
  EXPECT_EQ(engine().temp_urls().size(), 0u);
}

TEST_F(SendRawDataTest, BlocksOver2048BytesPassWithALogLine) {
  FakeFilterContext big;
  // 6 bytes of keyword and 2043 others make 2049, one past the limit, so the block is not
  // inspected and only a log line is written.
  EXPECT_EQ(Send({.path = "/a.asp"}, "casino" + std::string(2043, 'x'), &big),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("系统检测到 pRawData->cbInData = "
                          "2049，超过2048字节。请将此情况反馈给程序开发商，谢谢！"));
  FakeFilterContext exact;
  // 6 plus 2042 is exactly 2048, so the block is still inspected and blocked.
  EXPECT_EQ(Send({.path = "/a.asp"}, "casino" + std::string(2042, 'x'), &exact),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
}

TEST_F(SendRawDataTest, LoggingOnlyWritesARecordPerKeywordAndGoesOn) {
  // blockkeyword=0 turns blocking into logging: each keyword found gets a record, and the response
  // goes on.
  settings().blockkeyword = 0;
  lists().arrGetKeyc = {"casino", "poker", "absent"};
  lists().arrGetKeyb = {"lottery"};
  const TestRequest request{.path = "/a.asp", .query = "q=<x>"};
  FakeFilterContext fake;
  EXPECT_EQ(Send(request, "poker casino lottery", &fake),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(fake.written, "");
  const std::string line = RequestLine(kOpenGetLogged, request);
  // Records follow list order, casino before poker although poker comes first in the page, and the
  // second list is searched after the first; absent gets none.
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次记录关键字：casino", line, "/srv/www/a.asp", "---",
                          "本次记录关键字：poker", line, "/srv/www/a.asp", "---",
                          "本次记录关键字：lottery", line, "/srv/www/a.asp"));
  // Logging alone does not remember the URL.
  EXPECT_EQ(engine().temp_urls().size(), 0u);
}

TEST_F(SendRawDataTest, UnreadableVariablesEndTheResponse) {
  for (const char* name :
       {"SCRIPT_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR", "LOCAL_ADDR", "URL", "SERVER_NAME"}) {
    SCOPED_TRACE(name);
    FakeFilterContext fake;
    Describe({.path = "/a.asp"}, &fake);
    // Removing one variable makes reading it fail.
    fake.variables.erase(name);
    // OnSendRawData is called directly, because Send would call Describe again and restore the
    // variable.
    EXPECT_EQ(filter().OnSendRawData(fake.pfc(), fake.raw_data("text")),
              static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(fake.written, "");
    // The SCRIPT_TRANSLATED message ends in upper-case ERR, every other one in lower-case err.
    const std::string expected =
        std::string(name) == "SCRIPT_TRANSLATED"
            ? "OnSendRawData - pCtxt->GetServerVariable SCRIPT_TRANSLATED ERR"
            : std::string("OnSendRawData - pCtxt->GetServerVariable ") + name + " err";
    EXPECT_EQ(env_.events().back().texts.at(0), expected);
  }
}

TEST_F(SendRawDataTest, ResponseDataGoesToTheDebugLogOnlyWhenAskedFor) {
  settings().writedebuginfo = 1;
  FakeFilterContext quiet;
  Send({.path = "/a.asp"}, "hello world", &quiet);
  // writedebuginfo alone logs only the block's size: "hello world" is 11 bytes.
  EXPECT_THAT(DebugLog(), HasSubstr("OnSendRawData - pRawData->cbInData = 11\r\n"));
  EXPECT_THAT(DebugLog(), ::testing::Not(HasSubstr("hello")));
  // writegetinfo adds the block's text, before and after the byte filter.
  settings().writegetinfo = 1;
  FakeFilterContext traced;
  Send({.path = "/a.asp"}, "hello world", &traced);
  EXPECT_THAT(DebugLog(), HasSubstr("OnSendRawData - stroutinfo(raw) = hello world\r\n"));
  // The filtered text has lost its space.
  EXPECT_THAT(DebugLog(), HasSubstr("OnSendRawData - stroutinfo(GB) = helloworld\r\n"));
}

}  // namespace
}  // namespace varnguard::testing
