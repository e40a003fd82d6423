// The protection layer in the filter: what it inspects, the page and the
// attack-log record of a finding, blocks.jsonl for every check that blocks,
// and the specified checks unchanged while the layer is off.
#include <gmock/gmock.h>

#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test writes its own ini and list files before starting, so which checks are on comes only
// from the keys passed to Start.
class ProtectionFilterTest : public FilterTest {
 protected:
  void Start(const std::string& ini) {
    // The section header is added here, so callers pass only key lines.
    WriteFile(root_ / "Varnguard.ini", "[varnguard]\n" + ini);
    // Only .asp counts as a script type, which the older checks use to choose what they inspect.
    WriteFile(root_ / "ScriptName.txt", ".asp\n");
    // Each rule line gives a name, the places it covers and a pattern: sqli-1 covers arguments,
    // cookies and headers, sqli-2 only the path.
    WriteFile(root_ / "protect_sqli.txt",
              "sqli-1 args,cookies,headers union\\s+select\nsqli-2 path ^/admin/secret\n");
    WriteFile(root_ / "keysql.txt", "*xp_cmdshell*\n");
    StartFilter();
  }
  // Splits blocks.jsonl at each newline; every record in it ends with one.
  std::vector<std::string> BlockLogLines() {
    std::vector<std::string> lines;
    const std::string text = ReadFile(root_ / "log" / "blocks.jsonl");
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
};

TEST_F(ProtectionFilterTest, AFindingAnswersWithTheUrlPageAndARecordNamingRuleAndPlace) {
  // blocklog=1 writes blocks.jsonl, so each record can be checked beside the attack log.
  Start("protection=1\nblocklog=1\n");
  // The query case uses a path with no listed type, so the layer inspects arguments whatever the
  // extension; the path case differs in letter case from ^/admin/secret, so path rules ignore
  // case.
  const struct {
    const char* name;
    TestRequest request;
    const char* location;
  } cases[] = {
      {"query of any type", {.path = "/api/items", .query = "q=1%20UNION%20SELECT%202"}, "args.q"},
      {"cookie", {.path = "/index.asp", .cookie = "sid=x%27union/**/select"}, "cookie.sid"},
      {"path", {.path = "/Admin/Secret/x"}, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    // The cookie is read from the raw header block, so it is placed there.
    if (c.request.cookie) fake.variables["ALL_RAW"] = "Cookie: " + *c.request.cookie + "\r\n";
    EXPECT_EQ(UrlMap(c.request, &fake), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    // Every finding answers with the same URL-rule page, whichever place matched.
    EXPECT_EQ(fake.Response(), PageResponse(PageBody(kPageUrlRule)));
    const std::vector<std::string> entries = AttackLogEntries();
    ASSERT_GE(entries.size(), 4u);
    // A record is four entries opening with "---", so the last record starts four from the end;
    // its second entry names the place and its third the client.
    EXPECT_EQ(entries[entries.size() - 4], "---");
    EXPECT_THAT(entries[entries.size() - 3], HasSubstr(std::string("，位置：") + c.location));
    EXPECT_THAT(entries[entries.size() - 2], HasSubstr("[已拦截] URL / SQL From [10.0.0.9]"));
    // The JSON line names the check as protection and the rule by its name in protect_sqli.txt.
    EXPECT_THAT(BlockLogLines().back(),
                HasSubstr(std::string("\"check\":\"protection\",\"rule\":\"") +
                          (c.location == std::string("path") ? "sqli-2" : "sqli-1") +
                          "\",\"location\":\"" + c.location + "\""));
  }
  // A finding is not remembered: the same URL is inspected again, not
  // refused by the dynamic block list.
  EXPECT_EQ(engine().temp_urls().size(), 0u);
}

TEST_F(ProtectionFilterTest, HeadersAttackersUseAreInspectedOthersNot) {
  Start("protection=1\n");
  FakeFilterContext referer;
  referer.variables["ALL_RAW"] = "Host: x\r\nReferer: http://a/?q=1 union select 2\r\n";
  EXPECT_EQ(UrlMap({.path = "/a.asp"}, &referer), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  FakeFilterContext accept;
  // Accept is not inspected, so the same text there passes; X-Api with a harmless value shows that
  // other headers do not block by themselves.
  accept.variables["ALL_RAW"] = "Accept: union select\r\nX-Api: fine\r\n";
  EXPECT_EQ(UrlMap({.path = "/a.asp"}, &accept),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  FakeFilterContext custom;
  // A non-standard header such as X-Api-Version is inspected, like Referer above.
  custom.variables["ALL_RAW"] = "X-Api-Version: union select\r\n";
  EXPECT_EQ(UrlMap({.path = "/a.asp"}, &custom), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
}

TEST_F(ProtectionFilterTest, StaticFilesAndWhiteListedHostsAreNotInspected) {
  // The file really exists, and its physical path is passed with the request.
  WriteFile(root_ / "www" / "logo.png", "png");
  // getdna.txt lists hosts whose requests the layer skips.
  WriteFile(root_ / "getdna.txt", "trusted.example\n");
  Start("protection=1\n");
  FakeFilterContext file;
  // A request naming an existing static file passes even with the attack in its query.
  EXPECT_EQ(UrlMap({.path = "/logo.png",
                    .query = "x=union select 1",
                    .physical = (root_ / "www" / "logo.png").string()},
                   &file),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  FakeFilterContext trusted;
  EXPECT_EQ(
      UrlMap({.host = "trusted.example", .path = "/a.asp", .query = "x=union select 1"}, &trusted),
      static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
}

// A proxied site's paths map onto the host's own folders: a GET whose path
// names a file of this machine (/etc/hosts) is still answered by the
// application, so the file exempts nothing once the host says so.
TEST_F(ProtectionFilterTest, AHostFileDoesNotExemptAProxiedRequest) {
  WriteFile(root_ / "www" / "logo.png", "png");
  Start("protection=1\n");
  // Every case sends this same request; only VG_PROXIED changes.
  const TestRequest request{.path = "/logo.png",
                            .query = "x=union select 1",
                            .physical = (root_ / "www" / "logo.png").string()};
  const struct {
    const char* name;
    const char* proxied;  // nullptr: a host without the variable
    DWORD expected;
  } cases[] = {
      {"proxied", "1", SF_STATUS_REQ_FINISHED},
      {"served by the host", "0", SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"host without the variable", nullptr, SF_STATUS_REQ_NEXT_NOTIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    // Only "1" removes the exemption; "0" and an absent variable keep it.
    if (c.proxied) fake.variables["VG_PROXIED"] = c.proxied;
    EXPECT_EQ(UrlMap(request, &fake), c.expected);
  }
}

TEST_F(ProtectionFilterTest, WithoutTheKeysNothingChanges) {
  // An empty ini leaves both protection and blocklog off.
  Start("");
  FakeFilterContext fake;
  // With the layer off, a path of no listed type is not inspected at all.
  EXPECT_EQ(UrlMap({.path = "/api/items", .query = "q=1 union select 2"}, &fake),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  FakeFilterContext listed;
  // The keysql.txt check still blocks on its own.
  EXPECT_EQ(UrlMap({.path = "/a.asp", .query = "q=xp_cmdshell"}, &listed),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_FALSE(std::filesystem::exists(root_ / "log" / "blocks.jsonl"));
}

TEST_F(ProtectionFilterTest, EveryBlockingCheckWritesOneEscapedJsonLine) {
  // chkreqmet turns on the method check, and urllen=40 sets the limit that the third request
  // breaks.
  Start("blocklog=1\nchkreqmet=1\nurllen=40\n");
  FakeFilterContext listed;
  // The query puts <, >, a quote and a backslash into the URL to test their escaping; at 25
  // characters with its query, it stays under the limit.
  UrlMap({.path = "/a.asp", .query = "q=xp_cmdshell<x>\"\\"}, &listed);
  FakeFilterContext method;
  UrlMap({.method = "PUT", .path = "/a.asp"}, &method);
  FakeFilterContext length;
  // "/a.asp?" and 60 letters make 67 characters, over the limit of 40.
  UrlMap({.path = "/a.asp", .query = std::string(60, 'a')}, &length);
  const std::vector<std::string> lines = BlockLogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              HasSubstr("\"client\":\"10.0.0.9\",\"host\":\"www.site.com\",\"method\":\"GET\","
                        "\"url\":\"/a.asp?q=xp_cmdshell\\u003cx\\u003e\\\"\\\\\","
                        "\"check\":\"urlsql\",\"rule\":\"*xp_cmdshell*\",\"location\":\"url\""));
  EXPECT_THAT(lines[0], ::testing::StartsWith("{\"time\":\""));
  EXPECT_THAT(lines[1], HasSubstr("\"check\":\"method\""));
  // For the length check, the rule field holds the limit.
  EXPECT_THAT(lines[2], HasSubstr("\"check\":\"urllen\",\"rule\":\"40\""));
}

TEST_F(ProtectionFilterTest, ABlockLogAtItsCapMovesOnToDotOne) {
  // With blocklogmax=1 and a file 10 bytes short of 1<<20 bytes, the next record does not fit.
  Start("blocklog=1\nblocklogmax=1\n");
  const std::string full((1 << 20) - 10, '.');
  WriteFile(root_ / "log" / "blocks.jsonl", full);
  FakeFilterContext listed;
  UrlMap({.path = "/a.asp", .query = "q=xp_cmdshell"}, &listed);
  // The full file moves to blocks.jsonl.1 unchanged.
  EXPECT_EQ(ReadFile(root_ / "log" / "blocks.jsonl.1"), full);
  // The new file holds only the new record.
  EXPECT_THAT(BlockLogLines(), ElementsAre(HasSubstr("\"check\":\"urlsql\"")));
}

}  // namespace
}  // namespace varnguard::testing
