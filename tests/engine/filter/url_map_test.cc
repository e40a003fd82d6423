// OnUrlMap: each check of the request gate and the pattern rules, with the
// page it answers and the attack-log records it writes.
#include <gmock/gmock.h>

#include "engine/core/attack_log.h"
#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for every test in this file: it writes a script-type list of .asp and .php, then starts
// the filter. URL rules only apply to listed script types, so the tests that expect URL/SQL rules
// to fire on .asp or .php paths depend on this list.
class UrlMapTest : public FilterTest {
 protected:
  // ScriptName.txt is written before StartFilter, so the filter already lists both script types
  // when it starts.
  UrlMapTest() {
    WriteFile(root_ / "ScriptName.txt", ".asp\n.php\n");
    StartFilter();
  }

  // Builds the request line that an attack-log record is expected to hold, from the given opening
  // text and the request's client, server, host, path and query. The expected records then use the
  // same format as the engine's own records.
  std::string RequestLine(std::string_view opening, const TestRequest& r) {
    return AttackLogRequestLine(opening, r.client, r.server, r.host, r.path, r.query);
  }
};

// A table of requests through the gate: what each gets.
struct GateCase {
  const char* name;
  // Changes to settings and lists for this row only; the loop below saves both before the row and
  // restores them after it.
  std::function<void(EngineSettings&, RuleLists&)> configure;
  TestRequest request;
  // Value UrlMap is expected to return: SF_STATUS_REQ_FINISHED when the gate refuses,
  // SF_STATUS_REQ_NEXT_NOTIFICATION when it passes.
  DWORD status;
  int page;                              // 0: nothing sent
  std::vector<std::string> page_values;  // %s values, or one %d value as text
};

// Each row starts from the fixture defaults and changes only what configure sets. The test also
// expects every refusal made by the gate to leave the attack log empty.
TEST_F(UrlMapTest, GateChecksAnswerWithTheirPages) {
  const auto none = [](EngineSettings&, RuleLists&) {};
  // postip(mode) returns a configure step that sets the post-address mode and lists 10.0.0.*. The
  // rows show that modes 1 and 2 both refuse a listed POST and that mode 0 turns the check off.
  const auto postip = [](int mode) {
    return [mode](EngineSettings& s, RuleLists& l) {
      s.postip = mode;
      l.arrPostIp = {"10.0.0.*"};
    };
  };
  // The default limit is 1024 bytes over path plus query, and a request of exactly 1024 bytes
  // still passes. Here the path is 1001 bytes and the query 24, so at_limit is refused.
  TestRequest at_limit;
  at_limit.path = "/" + std::string(1000, 'p');
  at_limit.query = std::string(24, 'q');  // 1001 + 24 = 1025 > 1024
  // The physical path is kept well under the 260-byte physical-path limit tested below, so only
  // the URL length decides these rows.
  at_limit.physical = "/srv/www/long";
  // within is copied from at_limit, so only the path length differs: 1 + 999 + 24 = 1024.
  TestRequest within = at_limit;
  within.path = "/" + std::string(999, 'p');  // exactly 1024

  // The rows pin down several rules. The method check searches for the method inside the
  // configured $-separated list (GET$POST$HEAD by default), so OST passes as a piece of it. The
  // list is upper-cased but the request method is not, so get fails while PUT passes a get$put
  // list. The POST-address check ignores the case of the method. The proxy and black-list checks
  // stay off until their settings are 1.
  const GateCase cases[] = {
      {"plain request", none, {}, SF_STATUS_REQ_NEXT_NOTIFICATION, 0, {}},
      {"path and query at the limit", none, within, SF_STATUS_REQ_NEXT_NOTIFICATION, 0, {}},
      {"one byte over the limit",
       none,
       at_limit,
       SF_STATUS_REQ_FINISHED,
       kPageUrlTooLong,
       {"1024"}},
      {"length check off",
       [](EngineSettings& s, RuleLists&) { s.urllen = 0; },
       at_limit,
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"proxy allowed by default",
       none,
       {.forwarded_for = "1.2.3.4"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"proxy refused",
       [](EngineSettings& s, RuleLists&) { s.blockproxy = 1; },
       {.forwarded_for = "1.2.3.4"},
       SF_STATUS_REQ_FINISHED,
       kPageProxy,
       {}},
      {"no proxy header passes",
       [](EngineSettings& s, RuleLists&) { s.blockproxy = 1; },
       {},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"post from listed address (1)",
       postip(1),
       {.method = "POST", .client = "10.0.0.7"},
       SF_STATUS_REQ_FINISHED,
       kPagePostIp,
       {"10.0.0.7"}},
      {"post from listed address (2)",
       postip(2),
       {.method = "POST", .client = "10.0.0.7"},
       SF_STATUS_REQ_FINISHED,
       kPagePostIp,
       {"10.0.0.7"}},
      {"lower-case post counts",
       postip(1),
       {.method = "post", .client = "10.0.0.7"},
       SF_STATUS_REQ_FINISHED,
       kPagePostIp,
       {"10.0.0.7"}},
      {"get from listed address",
       postip(1),
       {.client = "10.0.0.7"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"post from other address",
       postip(1),
       {.method = "POST", .client = "10.0.1.7"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"post check off",
       postip(0),
       {.method = "POST", .client = "10.0.0.7"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"method not allowed",
       none,
       {.method = "PUT"},
       SF_STATUS_REQ_FINISHED,
       kPageMethod,
       {"PUT", "PUT"}},
      {"method names itself twice",
       none,
       {.method = "PROPFIND"},
       SF_STATUS_REQ_FINISHED,
       kPageMethod,
       {"PROPFIND", "PROPFIND"}},
      {"lower-case get never matches",
       none,
       {.method = "get"},
       SF_STATUS_REQ_FINISHED,
       kPageMethod,
       {"get", "get"}},
      {"a piece of the list passes",
       none,
       {.method = "OST"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"list is upper-cased",
       [](EngineSettings& s, RuleLists&) { s.reqmetset = "get$put"; },
       {.method = "PUT"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"method check off",
       [](EngineSettings& s, RuleLists&) { s.chkreqmet = 0; },
       {.method = "PUT"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"black-listed address",
       [](EngineSettings& s, RuleLists& l) {
         s.blockip = 1;
         l.arrBlockIp = {"172.16.*", "192.168.*.*"};
       },
       {.client = "192.168.0.1"},
       SF_STATUS_REQ_FINISHED,
       kPageBlockedIp,
       {"192.168.0.1"}},
      {"single-byte wildcard",
       [](EngineSettings& s, RuleLists& l) {
         // ? stands for exactly one byte, so 192.168.1.? does not match the two-digit last part of
         // 192.168.1.15.
         s.blockip = 1;
         l.arrBlockIp = {"192.168.1.?"};
       },
       {.client = "192.168.1.15"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
      {"black list switched off",
       [](EngineSettings&, RuleLists& l) { l.arrBlockIp = {"*"}; },
       {.client = "192.168.0.1"},
       SF_STATUS_REQ_NEXT_NOTIFICATION,
       0,
       {}},
  };
  // Saving and restoring around each row keeps one row's changes from reaching the next. Without
  // it, the blockproxy of one row would refuse a later proxied row that expects to pass.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineSettings saved_settings = engine().settings();
    const RuleLists saved_lists = engine().lists();
    c.configure(settings(), lists());

    FakeFilterContext fake;
    // The fixture's UrlMap helper feeds c.request through the filter's URL-map step, using a fresh
    // fake context for each row.
    EXPECT_EQ(UrlMap(c.request, &fake), c.status);
    std::string expected;
    // The expected page is built per kind. For the too-long page, the value "1024" is parsed and
    // passed twice as an integer. For the method page, the method is passed twice, e.g. "PUT",
    // "PUT". Any other page takes its single text value, or an empty one.
    if (c.page == kPageUrlTooLong) {
      expected =
          PageResponse(PageBody(c.page, std::stoi(c.page_values[0]), std::stoi(c.page_values[0])));
    } else if (c.page == kPageMethod) {
      expected = PageResponse(PageBody(c.page, c.page_values[0].c_str(), c.page_values[1].c_str()));
    } else if (c.page != 0) {
      expected =
          PageResponse(PageBody(c.page, c.page_values.empty() ? "" : c.page_values[0].c_str()));
    }
    // expected stays empty for rows that pass, so those rows require that nothing at all was
    // written back.
    EXPECT_EQ(fake.Response(), expected);
    EXPECT_THAT(AttackLogEntries(), IsEmpty());

    settings() = saved_settings;
    lists() = saved_lists;
  }
}

// A 1101-byte path with no query exceeds 1024. The check is that the page shows the limit both in
// its visible text and in its script alert.
TEST_F(UrlMapTest, PagesCarryTheirValues) {
  FakeFilterContext fake;
  TestRequest request;
  request.path = "/" + std::string(1100, 'a');
  request.physical = "/srv/www/long";
  UrlMap(request, &fake);
  EXPECT_THAT(fake.written, ::testing::HasSubstr("不能超过1024个字符。</font>"));
  EXPECT_THAT(fake.written,
              ::testing::HasSubstr(
                  "//"
                  "window.alert('"
                  "URL长度超过限制，暂时无法访问！当前服务器限制URL长度不能超过1024个字符。');"));
}

// Each row removes one server variable or makes it too long. The request must then end as finished
// with nothing written back. Only a missing client address, local address or method adds an
// event-log entry; that entry has id 60001 and two empty extra texts. The other rows end without
// any entry.
TEST_F(UrlMapTest, UnreadableRequestValuesEndTheRequestWithoutAnswer) {
  const struct {
    const char* name;
    std::function<void(FakeFilterContext&)> spoil;
    const char* event;  // nullptr: no event-log entry
  } cases[] = {
      {"no query string", [](FakeFilterContext& f) { f.variables.erase("QUERY_STRING"); }, nullptr},
      {"query string of 2048 bytes",
       [](FakeFilterContext& f) { f.variables["QUERY_STRING"] = std::string(2048, 'q'); }, nullptr},
      {"no server name", [](FakeFilterContext& f) { f.variables.erase("SERVER_NAME"); }, nullptr},
      {"no client address", [](FakeFilterContext& f) { f.variables.erase("REMOTE_ADDR"); },
       "OnUrlMap - pCtxt->GetServerVariable REMOTE_ADDR err"},
      {"no local address", [](FakeFilterContext& f) { f.variables.erase("LOCAL_ADDR"); },
       "OnUrlMap - pCtxt->GetServerVariable LOCAL_ADDR err"},
      {"path of 2048 bytes",
       [](FakeFilterContext& f) { f.variables["PATH_INFO"] = "/" + std::string(2047, 'p'); },
       nullptr},
      {"no method", [](FakeFilterContext& f) { f.variables.erase("REQUEST_METHOD"); },
       "OnUrlMap - pCtxt->GetServerVariable ReqMet err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    // Describe fills the fake with the variables of a default request, and spoil then changes
    // exactly one of them.
    Describe({}, &fake);
    c.spoil(fake);
    // Events gather across rows in env_, so only the entries added by this call are counted.
    const std::size_t events_before = env_.events().size();
    // OnUrlMap is called directly with the spoiled fake, so the variables reach the filter exactly
    // as spoil left them.
    EXPECT_EQ(filter().OnUrlMap(fake.pfc(), fake.url_map("/index.asp", "/srv/www/index.asp")),
              static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(fake.Response(), "");
    const auto events = env_.events();
    if (c.event == nullptr) {
      EXPECT_EQ(events.size(), events_before);
    } else {
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_THAT(events.back().texts, ElementsAre(c.event, "", ""));
      EXPECT_EQ(events.back().id, 60001u);
    }
  }
}

// A physical path of 261 bytes ends the request without an answer, and one of 260 bytes passes.
TEST_F(UrlMapTest, PhysicalPathOver260BytesEndsTheRequestWithoutAnswer) {
  FakeFilterContext fake;
  TestRequest request;
  request.physical = "/" + std::string(260, 'x');
  EXPECT_EQ(UrlMap(request, &fake), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(fake.Response(), "");
  request.physical = "/" + std::string(259, 'x');
  EXPECT_EQ(UrlMap(request, &fake), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
}

// The first match of a URL rule answers with the URL-rule page. It writes one record of four
// entries: separator, rule, request line and physical path. After that, the same URL, regardless
// of letter case and of which client sends it, is refused by the dynamic block list. That refusal
// shows the keyword page naming the rule and adds a second record with the blocked opening.
TEST_F(UrlMapTest, UrlRuleBlocksAndTheUrlIsRefusedEarlyFromThenOn) {
  lists().arrKeySql = {"*Select*"};
  TestRequest attack{.path = "/news.asp", .query = "id=1 select * from users"};
  FakeFilterContext first;
  EXPECT_EQ(UrlMap(attack, &first), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(first.Response(), PageResponse(PageBody(kPageUrlRule)));
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次拦截URL语句：*Select*", RequestLine(kOpenSqlBlocked, attack),
                          "/srv/www/news.asp"));

  // The same URL in other letter cases, from another client and even as a
  // picture, is refused by the dynamic block list, naming the rule.
  TestRequest again = attack;
  // Host, path and query differ from the first request only in letter case, and the client differs
  // entirely.
  again.host = "WWW.Site.COM";
  again.path = "/NEWS.asp";
  again.query = "ID=1 SELECT * FROM USERS";
  again.client = "10.9.9.9";
  FakeFilterContext second;
  EXPECT_EQ(UrlMap(again, &second), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(second.Response(), PageResponse(PageBody(kPageKeyword, "*Select*")));
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次拦截URL语句：*Select*", RequestLine(kOpenSqlBlocked, attack),
                          "/srv/www/news.asp", "---", "本次拦截关键字：*Select*",
                          RequestLine(kOpenBlocked, again), "/srv/www/NEWS.asp"));

  // With showkeyword 0, the dynamic block list answers with the hidden-keyword page, which carries
  // no rule text.
  settings().showkeyword = 0;
  FakeFilterContext third;
  UrlMap(attack, &third);
  EXPECT_EQ(third.Response(), PageResponse(PageBody(kPageKeywordHidden)));
}

// A flood of blocked requests with long URLs cannot fill the disk: records
// are cut, new files show only the newest blocked URLs, and the log folder
// stays under its cap while the oldest files make room.
TEST_F(UrlMapTest, TwentyThousandBlockedLongUrlsStayUnderTheFolderCap) {
  // *'* matches any URL holding a quote, so each of the 20000 requests is blocked and writes a
  // record.
  lists().arrKeySql = {"*'*"};
  settings().logfoldermax = 1;  // one megabyte
  // ApplySettings is called after changing logfoldermax, so the engine works with the new cap.
  engine().ApplySettings();
  // 1u << 20 = 1048576 bytes, matching the one megabyte of logfoldermax.
  const std::uint64_t cap = 1u << 20;
  // Sums the sizes of every entry directly inside the log folder.
  const auto engine_log_bytes = [&] {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "log"))
      total += entry.file_size();
    return total;
  };
  // Each query carries 960 quote bytes, making it far longer than a record keeps, so records must
  // be cut.
  const std::string quotes(960, '\'');
  std::uint64_t largest = 0;
  for (int i = 0; i < 20000; ++i) {
    // At i = 2000, 4000 and so on up to 18000, the folder size is sampled before the clock moves
    // on, giving nine samples plus the final one. The requests are spread over ten files.
    if (i % 2000 == 0 && i > 0) {
      largest = std::max(largest, engine_log_bytes());
      env_.now += 600;  // the next ten minutes: a new file
    }
    FakeFilterContext fake;
    const DWORD status =
        UrlMap({.path = "/news.asp", .query = "id=" + std::to_string(i) + quotes}, &fake);
    ASSERT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED)) << i;
  }
  largest = std::max(largest, engine_log_bytes());
  EXPECT_LE(largest, cap);
  // The current file holds records, each of bounded size.
  const std::vector<std::string> entries = AttackLogEntries();
  // At least one full record of four entries must be in the current file.
  ASSERT_GE(entries.size(), 4u);
  // Each entry, cut or not, stays under twice kMaxLoggedText plus 200 bytes.
  for (const std::string& entry : entries) EXPECT_LT(entry.size(), 2 * kMaxLoggedText + 200);
  // Entry 2 is the request line of the first record, and it carries the cut marker because the
  // query overflows the logged length.
  EXPECT_THAT(entries[2], ::testing::HasSubstr("[cut, "));
}

// A URL already on the dynamic block list is answered from that list before the IP black list is
// consulted. The default client is in 10.0.0.*, so the black list would refuse it too.
TEST_F(UrlMapTest, DynamicBlockListComesBeforeTheIpBlackList) {
  // The key is host + path + "?" + query, here with an empty query, so it matches a default-host
  // request for /a.asp with no query.
  engine().RememberTempUrl("www.site.com/a.asp?", "casino", "OnSendRawData");
  settings().blockip = 1;
  lists().arrBlockIp = {"10.0.0.*"};
  FakeFilterContext fake;
  EXPECT_EQ(UrlMap({.path = "/a.asp"}, &fake), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(fake.Response(), PageResponse(PageBody(kPageKeyword, "casino")));
}

// With blocksql and blockfilepath at 0, each matching rule only writes a record and the request
// goes on. The file-path record comes first, then one record per matching URL rule in list order.
// *nomatch* writes nothing, and nothing is put on the dynamic block list.
TEST_F(UrlMapTest, LogOnlyRulesWriteOneRecordPerMatchAndGoOn) {
  settings().blocksql = 0;
  settings().blockfilepath = 0;
  lists().arrKeySql = {"*union*", "*nomatch*", "*select*"};
  lists().arrKeyFilePath = {"*news*"};
  const TestRequest request{.path = "/news.asp", .query = "a=union select"};
  FakeFilterContext fake;
  EXPECT_EQ(UrlMap(request, &fake), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(fake.Response(), "");
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次记录文件目录语句：*news*", RequestLine(kOpenLogged, request),
                          "/srv/www/news.asp", "---", "本次记录URL语句：*union*",
                          RequestLine(kOpenSqlLogged, request), "/srv/www/news.asp", "---",
                          "本次记录URL语句：*select*", RequestLine(kOpenSqlLogged, request),
                          "/srv/www/news.asp"));
  EXPECT_EQ(engine().temp_urls().size(), 0u);
}

// The compiled lists answer as the walk the debug log narrates: the same
// pages and the same records, the first entry in list order deciding.
TEST_F(UrlMapTest, CompiledListsAndTheNarratedWalkDecideAlike) {
  // The rules include ? wildcards, a two-byte escaped pattern and a pattern without a leading
  // star. Together they exercise each kind of match in both runs.
  WriteFile(root_ / "keysql.txt",
            "*UNION*\n*nomatch*\n*select?from*\n*'*\n*\xD6\xD0*\n/*.asp?id=??\n");
  WriteFile(root_ / "keyfilepath.txt", "*/private/*\n*.MDB\n");
  WriteFile(root_ / "BlockIp.txt", "10.0.1.?\n10.9.*\n");
  const TestRequest requests[] = {
      {.path = "/a.asp", .query = "id=1 union select*from t"},
      {.path = "/a.asp", .query = "q=Select+From"},
      {.path = "/a.asp", .query = "id=12"},
      {.path = "/a.asp", .query = "name=\xD6\xD0'"},
      {.path = "/private/x.php", .query = "id=ab"},
      {.path = "/data/DB.mdb"},
      {.path = "/a.asp", .client = "10.9.1.1"},
      {.path = "/a.asp", .query = "nothing=here"},
  };
  // For each of the four combinations of blocking and blockip, the requests run once with debug
  // off and once with it on. Each run's outcome lines are the status and response per request,
  // followed by every attack-log entry. The two runs must agree line for line.
  for (const int blocking : {1, 0}) {
    for (const int blockip : {1, 0}) {
      std::vector<std::string> outcomes[2];
      for (const int debug : {0, 1}) {
        // A fresh worker each time: nothing on the dynamic block list.
        std::filesystem::remove_all(root_ / "log");
        std::filesystem::create_directories(root_ / "log");
        // A new Engine and a restarted filter reread the rule files and start with an empty
        // dynamic block list. Without this, URLs blocked in the debug-off run would be answered
        // early from that list in the debug-on run.
        engine_ = std::make_unique<Engine>(root_.path(), &env_);
        StartFilter();
        settings().blocksql = blocking;
        settings().blockfilepath = blocking;
        settings().blockip = blockip;
        settings().writedebuginfo = debug;
        for (const TestRequest& request : requests) {
          FakeFilterContext fake;
          const DWORD status = UrlMap(request, &fake);
          outcomes[debug].push_back(std::to_string(status) + " " + fake.Response());
        }
        for (const std::string& entry : AttackLogEntries()) outcomes[debug].push_back(entry);
      }
      EXPECT_EQ(outcomes[0], outcomes[1]) << "blocking " << blocking << " blockip " << blockip;
      // More than 8 + 8 lines means more than eight log entries, so at least three four-entry
      // records were written. This keeps the comparison from passing on two empty logs.
      EXPECT_GT(outcomes[0].size(), std::size(requests) + 8)
          << ::testing::PrintToString(outcomes[0]);
    }
  }
}

// A file-path rule is matched regardless of letter case and also for a type that is not a script
// type (.MDB here). It answers with the file-path page showing the client address 10.0.0.9. The
// blocked URL goes on the dynamic block list under host + path + "?" + query in its original case,
// keyed by the rule.
TEST_F(UrlMapTest, FilePathRulesApplyToEveryTypeAndBlockWithTheirPage) {
  lists().arrKeyFilePath = {"*/DB/*.mdb"};
  lists().arrKeySql = {"*"};  // would catch anything it were asked about
  const TestRequest request{.path = "/db/Data.MDB", .query = "x=<b>"};
  FakeFilterContext fake;
  EXPECT_EQ(UrlMap(request, &fake), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(fake.Response(), PageResponse(PageBody(kPageFilePath, "10.0.0.9")));
  EXPECT_THAT(AttackLogEntries(),
              ElementsAre("---", "本次拦截文件目录语句：*/DB/*.mdb",
                          RequestLine(kOpenBlocked, request), "/srv/www/db/Data.MDB"));
  ASSERT_TRUE(engine().FindTempUrl("www.site.com/db/Data.MDB?x=<b>"));
  EXPECT_EQ(engine().FindTempUrl("www.site.com/db/Data.MDB?x=<b>")->key, "*/DB/*.mdb");
}

// URL rules apply only when the request's type is a listed script type, compared regardless of
// case. A dot in a folder name gives no type, and a type over 32 bytes is not checked. Hosts on
// arrGetDna skip URL rules when they match as a whole, regardless of case. The query is matched as
// sent, without percent-decoding.
TEST_F(UrlMapTest, UrlRulesOnlyForListedScriptTypesAndHostsOffTheWhiteList) {
  lists().arrKeySql = {"*select*"};
  lists().arrGetDna = {"trusted.com"};
  const struct {
    const char* name;
    TestRequest request;
    DWORD status;
  } cases[] = {
      {"listed type", {.path = "/a.asp", .query = "select"}, SF_STATUS_REQ_FINISHED},
      {"type in other case", {.path = "/a.PHP", .query = "select"}, SF_STATUS_REQ_FINISHED},
      {"picture", {.path = "/a.gif", .query = "select"}, SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"folder without a dot",
       {.path = "/dir/", .query = "select"},
       SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"dot in the folder name",
       {.path = "/site.old/page", .query = "select"},
       SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"script type over 32 bytes",
       {.path = "/a." + std::string(32, 'x'), .query = "select"},
       SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"white-listed host",
       {.host = "Trusted.COM", .path = "/a.asp", .query = "select"},
       SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"sub-domain is not covered",
       {.host = "www.trusted.com", .path = "/b.asp", .query = "select"},
       SF_STATUS_REQ_FINISHED},
      {"query taken as sent, not decoded",
       {.path = "/c.asp", .query = "%73elect"},
       SF_STATUS_REQ_NEXT_NOTIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    EXPECT_EQ(UrlMap(c.request, &fake), c.status);
  }
}

// Without stars, the pattern must equal the whole path?query text, regardless of case. So
// /A.asp?ID=1 matches while id=12 has one byte too many.
TEST_F(UrlMapTest, APatternWithoutStarsMatchesOnlyTheWholeText) {
  lists().arrKeySql = {"/a.asp?id=1"};
  FakeFilterContext exact, longer;
  EXPECT_EQ(UrlMap({.path = "/A.asp", .query = "ID=1"}, &exact),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(UrlMap({.path = "/a.asp", .query = "id=12"}, &longer),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
}

TEST_F(UrlMapTest, DebugLogTracesTheStepsWithoutTheLoginDigest) {
  settings().writedebuginfo = 1;
  lists().arrKeySql = {"*nomatch*"};
  FakeFilterContext fake;
  UrlMap({.path = "/a.asp", .query = "x=1"}, &fake);
  const std::string log = DebugLog();
  for (const char* line :
       {"OnUrlMap - strQueryString = x=1,3\r\n", "OnUrlMap - strDn = www.site.com,12\r\n",
        "OnUrlMap - strURL = /a.asp,6\r\n", "OnUrlMap - strReqMet = GET,3\r\n",
        "OnUrlMap - pCtxt->GetServerVariable Proxy Err,strProxy = ,0\r\n",
        "OnUrlMap - strfilepath = /srv/www/a.asp,14\r\n",
        "OnUrlMap - 当前服务器允许通过代理服务器访问！\r\n",
        "OnUrlMap - 非HTTP POST动作或PostIp设置为0\r\n", "OnUrlMap - strfilescript = .asp\r\n",
        "OnUrlMap - 查询到脚本，strScript = .asp\r\n", "OnUrlMap - 未找到 URL / sql 语句\r\n"}) {
    EXPECT_THAT(log, ::testing::HasSubstr(line));
  }

  const std::string digest(32, 'a');
  FakeFilterContext login;
  // For the console check path, the logged URL stops before the 32-byte digest, but its length is
  // still the full 18 + 32 = 50.
  UrlMap({.path = "/vgdReadLog/check/" + digest}, &login);
  EXPECT_THAT(DebugLog(), ::testing::HasSubstr("OnUrlMap - strURL = /vgdReadLog/check/,50\r\n"));
  EXPECT_THAT(DebugLog(), ::testing::Not(::testing::HasSubstr(digest)));
}

// Every check that refuses a request tells the server its name and the rule
// (rule lists are GBK, the server gets UTF-8) and answers with the block
// status; a request that passes tells nothing.
TEST_F(UrlMapTest, RefusalsNameCheckAndRuleToTheServerAndUseTheBlockStatus) {
  using Block = FakeFilterContext::ReportedBlock;
  const auto none = [](EngineSettings&, RuleLists&) {};
  const struct {
    const char* name;
    std::function<void(EngineSettings&, RuleLists&)> configure;
    TestRequest request;
    std::vector<Block> blocks;
  } cases[] = {
      {"passes", none, {}, {}},
      {"URL too long",
       none,
       {.path = "/" + std::string(1100, 'a'), .physical = "/srv/www/long"},
       {{"urllen", "1024"}}},
      {"proxy",
       [](EngineSettings& s, RuleLists&) { s.blockproxy = 1; },
       {.forwarded_for = "1.2.3.4"},
       {{"proxy", "blockproxy"}}},
      {"post address",
       [](EngineSettings& s, RuleLists& l) {
         s.postip = 1;
         l.arrPostIp = {"10.0.0.*"};
       },
       {.method = "POST"},
       {{"postip", "10.0.0.*"}}},
      {"method", none, {.method = "PUT"}, {{"method", "GET$POST$HEAD"}}},
      {"black-listed address",
       [](EngineSettings& s, RuleLists& l) {
         s.blockip = 1;
         l.arrBlockIp = {"10.0.*"};
       },
       {},
       {{"blockip", "10.0.*"}}},
      {"file-path rule",
       [](EngineSettings&, RuleLists& l) { l.arrKeyFilePath = {"*.mdb"}; },
       {.path = "/db/data.mdb"},
       {{"filepath", "*.mdb"}}},
      {"URL/SQL rule in GBK",
       [](EngineSettings&, RuleLists& l) { l.arrKeySql = {"*注入*"}; },
       {.query = "a=注入"},
       {{"urlsql", "*\xE6\xB3\xA8\xE5\x85\xA5*"}}},
      {"dynamic block list",
       none,
       {.query = "a=注入"},
       {{"tempurl", "*\xE6\xB3\xA8\xE5\x85\xA5*"}}},
  };
  // Every case runs once with block status 200 and once with 403. Each refusal must send exactly
  // one header with the matching status text.
  for (const int blockstatus : {200, 403}) {
    settings().blockstatus = blockstatus;
    const std::string status = blockstatus == 200 ? "200 OK" : "403 Forbidden";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + status);
      const EngineSettings saved_settings = engine().settings();
      const RuleLists saved_lists = engine().lists();
      c.configure(settings(), lists());
      TestRequest request = c.request;  // a URL of each round for the dynamic block list
      // Appending &round=200 or &round=403 gives each round new URLs. The dynamic-block-list case
      // relies on this: it sends the same query as the URL/SQL case just before it in the same
      // round, which put that URL on the list. Reordering the cases would break it.
      request.query += "&round=" + std::to_string(blockstatus);
      FakeFilterContext fake;
      UrlMap(request, &fake);
      EXPECT_EQ(fake.reported_blocks, c.blocks);
      // One header per reported block, so a passing request sends no header at all.
      ASSERT_EQ(fake.sent_headers.size(), c.blocks.size());
      if (!c.blocks.empty()) {
        EXPECT_EQ(fake.sent_headers[0].status, status);
      }
      settings() = saved_settings;
      lists() = saved_lists;
    }
  }
}

// The console's pages are not refusals: they answer 200 whatever the block
// status.
TEST_F(UrlMapTest, ConsolePagesAnswer200WhateverTheBlockStatus) {
  // Although blockstatus is 403, the console directory page still gets 200 and reports no block.
  settings().blockstatus = 403;
  FakeFilterContext fake;
  EXPECT_EQ(UrlMap({.path = "/vgdReadLog/dir/"}, &fake),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  ASSERT_EQ(fake.sent_headers.size(), 1u);
  EXPECT_EQ(fake.sent_headers[0].status, "200 OK");
  EXPECT_THAT(fake.reported_blocks, IsEmpty());
}

}  // namespace
}  // namespace varnguard::testing
