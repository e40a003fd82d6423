// End-to-end tests of vgdhost: the real program, real sockets on 127.0.0.1,
// the test libraries of tests/host/libs loaded as filters and extensions.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "isapi/isapi.h"
#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A metabase with one site.
struct Config {
  std::string root = {};                       // Path of the root application (a document root)
  std::string upstream = {};                   // VgdUpstream
  std::vector<std::string> service_maps = {};  // ScriptMaps of /LM/W3SVC
  std::optional<std::vector<std::string>> site_maps = {};         // ScriptMaps of the root, its own
  std::vector<std::string> restrictions = {};                     // WebSvcExtRestrictionList
  std::vector<std::pair<std::string, std::string>> filters = {};  // name, library, load order
  std::string service_attributes = {};                            // more attributes of /LM/W3SVC
  std::string bindings = "127.0.0.1:0:";
};

std::string Lines(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : "\n      ") + v;
  return out;
}

std::string MetabaseXml(const Config& c) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n";
  xml += "<IIsWebService Location=\"/LM/W3SVC\" " + c.service_attributes;
  if (!c.service_maps.empty()) xml += " ScriptMaps=\"" + Lines(c.service_maps) + "\"";
  if (!c.restrictions.empty()) xml += " WebSvcExtRestrictionList=\"" + Lines(c.restrictions) + "\"";
  xml += "/>\n";
  if (!c.filters.empty()) {
    std::string order;
    for (const auto& [name, path] : c.filters) order += (order.empty() ? "" : ",") + name;
    xml += "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"" + order + ",\"/>\n";
    for (const auto& [name, path] : c.filters) {
      xml +=
          "<IIsFilter Location=\"/LM/W3SVC/Filters/" + name + "\" FilterPath=\"" + path + "\"/>\n";
    }
  }
  xml += "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\"" + c.bindings + "\"/>\n";
  xml += "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\"";
  if (!c.root.empty()) xml += " Path=\"" + c.root + "\"";
  if (!c.upstream.empty()) xml += " VgdUpstream=\"" + c.upstream + "\"";
  if (c.site_maps) xml += " ScriptMaps=\"" + Lines(*c.site_maps) + "\"";
  xml += "/>\n</MBProperty>\n</configuration>\n";
  return xml;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "www/index.html", "home");
    WriteFile(dir_ / "www/dir/a b.html", "spaced");
    WriteFile(dir_ / "www/big.txt", std::string(9000, 'x'));
  }

  std::string Root() const { return (dir_ / "www").string(); }
  std::string Ext() const { return TestLibrary("exec_extension"); }
  std::string FilterA() const { return TestLibrary("record_filter_a"); }
  std::string FilterB() const { return TestLibrary("record_filter_b"); }

  // Writes the metabase and starts vgdhost on it.
  void Start(const Config& config, std::vector<std::string> args = {}) {
    WriteFile(dir_ / "MetaBase.xml", MetabaseXml(config));
    args.insert(args.begin(), {"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "2"});
    ASSERT_TRUE(host_.Start(args, dir_.path(), Env())) << host_.output();
  }

  std::map<std::string, std::string> Env() const {
    return {{"VG_RECORD_FILE", (dir_ / "record.log").string()},
            {"VG_MARKER_FILE", (dir_ / "marker.txt").string()},
            {"VG_TEST_FIFO", (dir_ / "fifo").string()}};
  }

  // The lines the record filters wrote, without the load lines.
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "record.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" loaded") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> RecordOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : Record()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  Upstream upstream_;
  VgdhostProcess host_;
};

// --------------------------------------------------------- static, proxy

TEST_F(HostTest, ServesStaticFilesOnOneKeptAliveConnection) {
  Start({.root = Root()});
  HttpClient client(host_.port());
  auto first = client.Request("GET", "/index.html");
  ASSERT_TRUE(first);
  const std::string modified = first->Header("Last-Modified").value_or("");
  const struct {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", {}, 200, "home"},
      {"HEAD", "/index.html", {}, 200, ""},
      {"GET", "/dir/a%20b.html", {}, 200, "spaced"},
      {"GET", "/dir/./x/../a%20b.html", {}, 200, "spaced"},
      {"GET", "/dir", {}, 301, ""},
      {"GET", "/dir/", {}, 403, ""},
      {"GET", "/nothere", {}, 404, ""},
      {"POST", "/index.html", {}, 405, ""},
      {"GET", "/index.html", {"If-Modified-Since: " + modified}, 304, ""},
      {"GET", "/big.txt", {}, 200, std::string(9000, 'x')},
  };
  for (const auto& c : cases) {
    auto response = client.Request(c.method, c.target, c.headers);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body) << c.target;
    }
    EXPECT_FALSE(response->closed) << c.target;
  }
  EXPECT_EQ(client.Request("HEAD", "/index.html")->Header("Content-Length"), "4");
}

// The folder redirect names the folder by its normalised path, re-encoded:
// it never points at another host ("//host" or "/\host").
TEST_F(HostTest, TheFolderRedirectStaysOnTheSite) {
  std::filesystem::create_directories(dir_ / "www/sp ace");
  std::filesystem::create_directories(dir_ / "www/evil.example");
  Start({.root = Root()});
  const struct {
    std::string target, location;
  } cases[] = {
      {"/dir", "/dir/"},
      {"/dir?x=1&y=%41", "/dir/?x=1&y=%41"},
      {"//evil.example/..%2fdir", "/dir/"},
      {"//evil.example", "/evil.example/"},
      {"/%5cevil.example/..%2fdir", "/dir/"},
      {"/%2f%2fevil.example", "/evil.example/"},
      {"/sp%20ace", "/sp%20ace/"},
  };
  HttpClient client(host_.port());
  for (const auto& c : cases) {
    auto response = client.Request("GET", c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 301) << c.target;
    EXPECT_EQ(response->Header("Location"), c.location) << c.target;
  }
}

TEST_F(HostTest, RefusesPathsOutsideTheDocumentRootBeforeAnyFilter) {
  Start({.root = Root(), .filters = {{"A", FilterA()}}});
  for (const char* target : {"/../etc/passwd", "/dir/../../etc/passwd", "/%2e%2e/etc/passwd",
                             "/dir/%2E%2E%2F%2e%2e%2Fetc", "/%zz", "/a%00b", "/x%2"}) {
    HttpClient client(host_.port());
    auto response = client.Request("GET", target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 400) << target;
    EXPECT_TRUE(response->closed) << target;
  }
  EXPECT_TRUE(Record().empty()) << "a filter saw a refused request";
  HttpClient client(host_.port());
  EXPECT_EQ(client.Request("GET", "/dir/../index.html")->body, "home");
}

TEST_F(HostTest, ProxiesThroughKeptAliveUpstreamConnectionsAndAppendsForwardedFor) {
  Start({.upstream = upstream_.url()});
  {
    HttpClient one(host_.port());
    HttpClient two(host_.port());
    for (int i = 0; i < 10; ++i) {
      HttpClient& client = i % 2 ? one : two;
      auto response = client.Request("GET", "/page?n=" + std::to_string(i));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, "upstream page /page?n=" + std::to_string(i));
      EXPECT_FALSE(response->closed);
    }
  }
  EXPECT_EQ(upstream_.connections(), 1)
      << "requests one after another share one upstream connection";

  HttpClient client(host_.port());
  client.Request("GET", "/xff", {"X-Forwarded-For: 10.1.1.1"});
  client.Request("GET", "/plain");
  auto chunked = client.Request("GET", "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "first second third");
  auto big = client.Request("GET", "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), Upstream::big_size);
  auto post = client.Request("POST", "/form", {"Content-Type: application/x-www-form-urlencoded"},
                             "a=1&b=2");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto head = client.Request("HEAD", "/page");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "19");
  // The application closing its side is no fault of the next request.
  EXPECT_EQ(client.Request("GET", "/close")->status, 200);
  EXPECT_EQ(client.Request("GET", "/after-close")->body, "upstream page /after-close");

  std::map<std::string, Upstream::Seen> by_path;
  for (const auto& seen : upstream_.requests()) by_path[seen.request_line] = seen;
  EXPECT_EQ(by_path["GET /xff HTTP/1.1"].headers["x-forwarded-for"], "10.1.1.1, 127.0.0.1");
  EXPECT_EQ(by_path["GET /plain HTTP/1.1"].headers["x-forwarded-for"], "127.0.0.1");
  EXPECT_EQ(by_path["GET /plain HTTP/1.1"].headers["host"], "localhost");
  EXPECT_EQ(by_path["POST /form HTTP/1.1"].body, "a=1&b=2");
  EXPECT_EQ(by_path["POST /form HTTP/1.1"].headers["content-length"], "7");
}

// Bytes an application sends after a complete answer (a second answer, a
// body after a HEAD answer), at once or a little later, never reach the
// next request on the same pooled connection.  When the next request goes
// out before the stray bytes arrive, no proxy can tell them from its
// answer; then only that one answer may be wrong, and the shift must not
// carry on to later clients.
TEST_F(HostTest, BytesAfterACompleteUpstreamAnswerNeverReachAnotherClient) {
  Start({.upstream = upstream_.url()});
  struct Case {
    std::string method, path;
    int wait_ms;
    bool first_may_shift = false;
  };
  for (const Case& c : {Case{"GET", "/extra-at-once", 0}, Case{"GET", "/extra-later", 200},
                        Case{"HEAD", "/head-with-body", 0}, Case{"HEAD", "/head-with-body", 200},
                        Case{"GET", "/extra-later", 0, true}}) {
    const std::string name =
        c.method + " " + c.path + " after " + std::to_string(c.wait_ms) + " ms";
    HttpClient first(host_.port());
    auto answer = first.Request(c.method, c.path);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->status, 200) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
    for (int i = 0; i < 4; ++i) {
      HttpClient other(host_.port());
      auto next = other.Request("GET", "/next");
      ASSERT_TRUE(next) << name;
      if (i == 0 && c.first_may_shift) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      EXPECT_EQ(next->body, "upstream page /next") << name << ", request " << i;
      EXPECT_FALSE(next->Header("Set-Cookie")) << name << ", request " << i;
    }
  }
}

TEST_F(HostTest, AnswersBadGatewayWhenTheUpstreamIsDown) {
  int port;
  {
    Upstream gone;
    port = gone.port();
  }
  Start({.upstream = "http://127.0.0.1:" + std::to_string(port)});
  HttpClient client(host_.port());
  auto response = client.Request("GET", "/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
}

// ---------------------------------------------------------------- filters

TEST_F(HostTest, FiltersGetTheirNotificationsInOrderWithTheRequestsVariables) {
  Start(
      {.root = Root(),
       .filters = {{"B", FilterB()}, {"Headers", TestLibrary("header_filter")}, {"A", FilterA()}}});
  {
    HttpClient client(host_.port());
    auto response = client.Request(
        "GET", "/dir/a%20b.html?x=%41&y=1",
        {"Cookie: c=1", "X-Forwarded-For: 9.9.9.9", "User-Agent: test-agent",
         "Accept-Encoding: gzip, deflate", "X_Odd: 1", "X-Twice: one", "x-twice: two"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "spaced");
  }
  const std::string physical = Root() + "/dir/a b.html";
  const std::string url = "/dir/a b.html";
  const auto vars = RecordOf("A VARS");
  ASSERT_EQ(vars.size(), 1u);
  for (const std::string& expected : std::vector<std::string>{
           "QUERY_STRING=x=%41&y=1", "SERVER_NAME=localhost", "REMOTE_ADDR=127.0.0.1",
           "LOCAL_ADDR=127.0.0.1", "PATH_INFO=" + url, "URL=" + url, "REQUEST_METHOD=GET",
           "SCRIPT_TRANSLATED=" + physical, "HTTP_HOST=localhost", "HTTP_COOKIE=c=1",
           "HTTP_X_FORWARDED_FOR=9.9.9.9", "HTTP_USER_AGENT=test-agent",
           // The header filter runs first (high priority) and rewrote it.
           std::string("HTTP_ACCEPT_ENCODING=vgd-none"),
           // A header spelt with underscores is not a variable's header.
           std::string("HTTP_X_ODD=<1413>"), std::string("NO_SUCH_VARIABLE=<1413>"),
           // A header sent twice answers with both values, and the variable's
           // name is not case-sensitive.
           std::string("HTTP_X_TWICE=one, two "), std::string("http_x_Twice=one, two ")}) {
    EXPECT_THAT(vars[0], HasSubstr(expected));
  }
  // The size probe without a buffer fails with ERROR_INSUFFICIENT_BUFFER and
  // names the room the value needs.
  const auto map = RecordOf("A URL_MAP");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_THAT(map[0], HasSubstr("url=" + url + " physical=" + physical + " probe=0,122," +
                                std::to_string(url.size() + 1)));

  // Each notification in request order, B before A (load order, same
  // priority); the connection's end reaches them when the server stops.
  ASSERT_EQ(host_.Terminate(), 0);
  std::vector<std::string> events;
  for (const auto& line : Record()) {
    const std::string event = line.substr(0, line.find(' ', 2));
    if (event.find("RAW") != std::string::npos) continue;
    if (events.empty() || events.back() != event) events.push_back(event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "B PREPROC", "A PREPROC", "B URL_MAP", "B VARS", "A URL_MAP", "A VARS",
                        "B AUTHENTICATION", "A AUTHENTICATION", "B SEND_RESPONSE",
                        "A SEND_RESPONSE", "B END_OF_REQUEST", "A END_OF_REQUEST", "B LOG", "A LOG",
                        "B END_OF_NET_SESSION", "A END_OF_NET_SESSION"}));
  EXPECT_THAT(RecordOf("A LOG")[0], HasSubstr("LOG GET /dir/a b.html 200"));
}

TEST_F(HostTest, EveryOutgoingByteReachesSendRawDataInBlocksOfAtMost2048Bytes) {
  Start({.upstream = upstream_.url(), .filters = {{"A", FilterA()}, {"B", FilterB()}}});
  HttpClient client(host_.port());
  auto big = client.Request("GET", "/big");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->body.size(), Upstream::big_size);
  for (const char* filter : {"A RAW", "B RAW"}) {
    std::size_t total = 0, blocks = 0;
    for (const auto& line : RecordOf(filter)) {
      const std::size_t size = std::stoul(line.substr(6));
      EXPECT_LE(size, 2048u) << line;
      total += size;
      ++blocks;
    }
    // Head and body, whole; the client's bytes add the chunk framing the
    // host puts around what the filters let out.
    EXPECT_GT(total, Upstream::big_size) << filter;
    EXPECT_LT(total, Upstream::big_size + 400) << filter;
    EXPECT_LT(total, big->raw_size) << filter;
    EXPECT_GE(blocks, Upstream::big_size / 2048) << filter;
  }

  // A page a filter writes itself passes the other filters, not its writer.
  std::filesystem::remove(dir_ / "record.log");
  HttpClient a(host_.port());
  EXPECT_EQ(a.Request("GET", "/blockA")->body, "<html>blocked by A</html>");
  HttpClient b(host_.port());
  EXPECT_EQ(b.Request("GET", "/blockB")->body, "<html>blocked by B</html>");
  std::string pages;
  for (const auto& line : Record()) {
    if (line.find(" page") != std::string::npos)
      pages += line.substr(0, 1) + " sees " + line.substr(line.find("RAW")) + "\n";
  }
  EXPECT_THAT(pages, Not(HasSubstr("own-page")));
  EXPECT_EQ(RecordOf("B RAW").size() > 0, true);
  bool b_saw_a = false, a_saw_b = false;
  for (const auto& line : RecordOf("B RAW")) b_saw_a |= line.find(" page") != std::string::npos;
  for (const auto& line : RecordOf("A RAW")) a_saw_b |= line.find(" page") != std::string::npos;
  EXPECT_TRUE(b_saw_a);
  EXPECT_TRUE(a_saw_b);
}

TEST_F(HostTest, FinishedStatusEndsTheRequestAndClosesTheConnection) {
  Start({.upstream = upstream_.url(), .filters = {{"A", FilterA()}}});
  {
    HttpClient client(host_.port());
    auto page = client.Request("GET", "/blockA", {"Connection: keep-alive"});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<html>blocked by A</html>");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    HttpClient client(host_.port());
    ASSERT_TRUE(client.Send("GET /finish-silent HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(client.ReadUntilClosed(), "") << "finished without an answer";
  }
  {
    // The raw-data hook ends the request on a block of the body: what it
    // wrote goes out, the block itself does not, and the connection closes.
    HttpClient client(host_.port());
    ASSERT_TRUE(client.Send("GET /keyword HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string all = client.ReadUntilClosed();
    EXPECT_THAT(all, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(all, HasSubstr("<script>blanked by A</script>"));
    EXPECT_THAT(all, Not(HasSubstr("KEYWORD-STOP")));
  }
  EXPECT_EQ(upstream_.requests().size(), 1u) << "only the last request reached the application";
}

// When raw-data filters may change a body, the bytes on the wire still
// match the framing the client reads: the host re-frames the filtered body
// (chunked for HTTP/1.1, up to the close for HTTP/1.0), while the filters
// see the head and body as produced, Content-Length included.
TEST_F(HostTest, ABodyAFilterChangedIsFramedAsSent) {
  Start({.upstream = upstream_.url(), .filters = {{"A", FilterA()}}});
  // The keyword in the first block of the body, and in a later one.
  for (const char* path : {"/keyword", "/keyword-late"}) {
    const struct {
      const char* path;
    } c{path};
    HttpClient client(host_.port());
    auto response = client.Request("GET", c.path);
    ASSERT_TRUE(response) << c.path << ": the client could not read a whole answer";
    EXPECT_EQ(response->status, 200) << c.path;
    EXPECT_FALSE(response->Header("Content-Length")) << c.path;
    EXPECT_EQ(response->Header("Transfer-Encoding"), "chunked") << c.path;
    EXPECT_THAT(response->body, ::testing::EndsWith("<script>blanked by A</script>")) << c.path;
    EXPECT_THAT(response->body, Not(HasSubstr("KEYWORD-STOP"))) << c.path;
    EXPECT_TRUE(client.ClosedByServer()) << c.path;
  }
  // The head the filter saw still had the application's length.
  EXPECT_THAT(ReadFile(dir_ / "record.log"), Not(HasSubstr("UNEXPECTED")));

  // A page that passes unchanged arrives whole, and the connection stays.
  HttpClient client(host_.port());
  for (int i = 0; i < 2; ++i) {
    auto big = client.Request("GET", "/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), Upstream::big_size);
    EXPECT_FALSE(big->closed);
  }
  // HEAD keeps the length it announces.
  auto head = client.Request("HEAD", "/big");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(Upstream::big_size));

  // HTTP/1.0 has no chunks: the body ends with the connection.
  HttpClient old(host_.port());
  ASSERT_TRUE(old.Send("GET /keyword HTTP/1.0\r\nHost: localhost\r\n\r\n"));
  const std::string all = old.ReadUntilClosed();
  EXPECT_THAT(all, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(all, Not(HasSubstr("chunked")));
  EXPECT_THAT(all, HasSubstr("Connection: close"));
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\n<script>blanked by A</script>"));
}

TEST_F(HostTest, AFilterRewritesRequestAndResponseHeaders) {
  WriteFile(dir_ / "marker.txt", "m1");
  Start({.upstream = upstream_.url(), .filters = {{"Headers", TestLibrary("header_filter")}}});
  HttpClient client(host_.port());
  auto response = client.Request("GET", "/page", {"Accept-Encoding: gzip, deflate"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Header("X-Rewritten"), "yes");
  EXPECT_EQ(response->Header("X-Marker"), "m1");
  EXPECT_EQ(response->Header("X-Remove-Me"), std::nullopt);
  client.Request("GET", "/rewrite-me");
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.at("accept-encoding"), "vgd-none");
  EXPECT_EQ(seen[0].headers.at("x-filter-added"), "1");
  EXPECT_EQ(seen[1].request_line, "GET /index.html HTTP/1.1");
}

// ------------------------------------------------- script maps, extensions

TEST_F(HostTest, ScriptMapsAndTheRestrictionListDecideWhatRuns) {
  Upstream php;
  const std::string ext = Ext();
  const struct {
    const char* name;
    Config config;
    std::string target;
    int status;
    std::string body;  // a piece of it
  } cases[] = {
      {"wildcard allowed by its path",
       {.root = Root(),
        .service_maps = {"*," + ext + ",0"},
        .restrictions = {"0,*.so", "1," + ext + ",1,Test,Test"}},
       "/index.html?mode=probe",
       200,
       "probe=0,122,12"},
      {"wildcard not allowed",
       {.root = Root(), .service_maps = {"*," + ext + ",0"}, .restrictions = {"0,*.so"}},
       "/index.html?mode=probe",
       404,
       "not allowed"},
      {"unknown libraries allowed",
       {.root = Root(), .service_maps = {"*," + ext + ",0"}, .restrictions = {"1,*.so"}},
       "/index.html?mode=probe",
       200,
       "probe="},
      {"refused by its path",
       {.root = Root(),
        .service_maps = {"*," + ext + ",0"},
        .restrictions = {"1,*.so", "0," + ext}},
       "/index.html?mode=probe",
       404,
       ""},
      {"no restriction list",
       {.root = Root(), .service_maps = {"*," + ext + ",0"}},
       "/index.html?mode=probe",
       404,
       ""},
      {"extension map to an upstream",
       {.root = Root(), .service_maps = {".php," + php.url() + ",0"}},
       "/x.php?a=1",
       200,
       "upstream page /x.php?a=1"},
      {"other extensions stay static",
       {.root = Root(), .service_maps = {".php," + php.url() + ",0"}},
       "/index.html",
       200,
       "home"},
      {"the root's own maps replace the inherited ones",
       {.root = Root(),
        .service_maps = {"*," + ext + ",0"},
        .site_maps = std::vector<std::string>{},
        .restrictions = {"1,*.so"}},
       "/index.html?mode=probe",
       200,
       "home"},
      {"file check before the extension",
       {.root = Root(), .service_maps = {"*," + ext + ",4"}, .restrictions = {"1,*.so"}},
       "/gone.html?mode=probe",
       404,
       ""},
      {"no file check without the flag",
       {.root = Root(), .service_maps = {"*," + ext + ",0"}, .restrictions = {"1,*.so"}},
       "/gone.html?mode=probe",
       200,
       "probe="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VgdhostProcess host;
    WriteFile(dir_ / "MetaBase.xml", MetabaseXml(c.config));
    ASSERT_TRUE(host.Start({"--metabase", (dir_ / "MetaBase.xml").string()}, dir_.path(), Env()))
        << host.output();
    HttpClient client(host.port());
    auto response = client.Request("GET", c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_THAT(response->body, HasSubstr(c.body));
  }
}

TEST_F(HostTest, AnExtensionHandsRequestsToTheirRealHandler) {
  const std::string ext = Ext();
  Start({.root = Root(),
         .upstream = upstream_.url(),
         .service_maps = {"*," + ext + ",0"},
         .restrictions = {"1," + ext},
         .filters = {{"A", FilterA()}}});
  HttpClient client(host_.port());
  // Handed on with its headers: the application's answer as it was, and
  // the connection stays open.
  auto plain = client.Request("GET", "/page?n=1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "upstream page /page?n=1");
  EXPECT_EQ(plain->Header("X-Remove-Me"), "1");
  EXPECT_FALSE(plain->closed);
  auto posted = client.Request("POST", "/form", {}, "a=1&b=2");
  ASSERT_TRUE(posted);
  EXPECT_EQ(upstream_.requests().back().body, "a=1&b=2");

  auto probe = client.Request("POST", "/form?mode=probe", {"Content-Type: text/plain"}, "a=1&b=2");
  ASSERT_TRUE(probe);
  for (const std::string& expected : std::vector<std::string>{
           "probe=0,122,6", "method=POST", "query=mode=probe", "path_info=/form",
           "path_translated=" + Root() + "/form", "content_type=text/plain", "total=7 available=7",
           "data=a=1&b=2", "URL=/form", "HTTP_HOST=localhost", "REMOTE_ADDR=127.0.0.1"}) {
    EXPECT_THAT(probe->body, HasSubstr(expected));
  }
  EXPECT_FALSE(probe->closed) << "an answer with its length keeps the connection";

  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      // Without the child's headers: the extension's head and inserts
      // around the child's body; the child's status for the completion.
      {"/page?mode=decorate", 200, "TOP|upstream page /page?mode=decorate|BOTTOM status=200"},
      {"/missing?mode=decorate", 200, "TOP|missing|BOTTOM status=404"},
      // The same driven from threads of the extension's own.
      {"/page?mode=thread", 200,
       "THREAD-TOP|upstream page /page?mode=thread|THREAD-BOTTOM status=200"},
      {"/page?mode=error", 500, ""},
  };
  for (const auto& c : cases) {
    HttpClient one(host_.port());
    auto response = one.Request("GET", c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body) << c.target;
    }
    EXPECT_EQ(response->Header("X-Remove-Me"), std::nullopt) << c.target;
  }
  // The child's output went through the raw-data hook too.
  bool saw_child = false;
  for (const auto& line : RecordOf("A RAW")) saw_child |= line != "A RAW 4";
  EXPECT_TRUE(saw_child);

  HttpClient silent(host_.port());
  ASSERT_TRUE(silent.Send("GET /page?mode=silent HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(silent.ReadUntilClosed(), "");
}

TEST_F(HostTest, AnExtensionThatBlocksDoesNotStallOtherRequests) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string ext = Ext();
  WriteFile(dir_ / "MetaBase.xml", MetabaseXml({.root = Root(),
                                                .service_maps = {"*," + ext + ",0"},
                                                .restrictions = {"1," + ext}}));
  ASSERT_TRUE(host_.Start({"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "1"},
                          dir_.path(), Env()))
      << host_.output();
  HttpClient blocked(host_.port());
  ASSERT_TRUE(blocked.Send("GET /index.html?mode=block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Opening the pipe for writing returns once the extension has opened it
  // for reading: from here on it waits inside the one request thread.
  const int fifo = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  HttpClient other(host_.port());
  auto response = other.Request("GET", "/index.html");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "home");
  ASSERT_EQ(::write(fifo, "x", 1), 1);
  ::close(fifo);
  auto released = blocked.ReadResponse();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
}

// -------------------------------------------------------- worker lifecycle

TEST_F(HostTest, ResetLoadsTheLibrariesAnewWhileAKeptAliveClientGoesOn) {
  WriteFile(dir_ / "marker.txt", "one");
  Start({.root = Root(), .filters = {{"Headers", TestLibrary("header_filter")}}});
  HttpClient client(host_.port());
  auto before = client.Request("GET", "/");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Header("X-Marker"), "one");

  WriteFile(dir_ / "marker.txt", "two");
  const RunResult reset = host_.Reset();
  EXPECT_EQ(reset.exit_code, 0) << reset.output;
  EXPECT_THAT(reset.output, HasSubstr("serves"));
  // The same connection, now served by the new worker.
  auto after = client.Request("GET", "/");
  ASSERT_TRUE(after) << host_.output();
  EXPECT_EQ(after->Header("X-Marker"), "two");
  EXPECT_FALSE(after->closed);
  HttpClient fresh(host_.port());
  EXPECT_EQ(fresh.Request("GET", "/")->Header("X-Marker"), "two");

  // A configuration that does not load leaves the running worker in place.
  WriteFile(dir_ / "MetaBase.xml", "<configuration>");
  const RunResult broken = host_.Reset();
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_THAT(broken.output, HasSubstr("MetaBase.xml: line"));
  auto still = client.Request("GET", "/");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Header("X-Marker"), "two");
  EXPECT_THAT(host_.output(), HasSubstr("retires"));
}

TEST_F(HostTest, SigtermLetsTheRunningRequestFinishThenStops) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string ext = Ext();
  Start({.root = Root(), .service_maps = {"*," + ext + ",0"}, .restrictions = {"1," + ext}});
  HttpClient idle(host_.port());
  ASSERT_TRUE(idle.Request("GET", "/index.html"));
  HttpClient blocked(host_.port());
  ASSERT_TRUE(blocked.Send("GET /index.html?mode=block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const int fifo = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  host_.Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedByServer()) << "an idle connection closes at once";
  ASSERT_EQ(::write(fifo, "x", 1), 1);
  ::close(fifo);
  auto response = blocked.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "released");
  EXPECT_TRUE(response->closed);
  EXPECT_EQ(host_.Wait(std::chrono::seconds(15)), 0);
  EXPECT_THAT(host_.output(), HasSubstr("stopped"));
}

// ------------------------------------------------------------------ limits

TEST_F(HostTest, AnswersSlowAndOversizedRequestsWithClearErrors) {
  // An application behind the site takes bodies (static files refuse them
  // before reading).
  Start({.root = Root(),
         .upstream = upstream_.url(),
         .service_attributes = "HeaderWaitTimeout=\"1\" VgdBodyTimeout=\"1\" "
                               "VgdMaxRequestBytes=\"1024\" MaxRequestEntityAllowed=\"100\""});
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"slow header", "GET / HTTP/1.1\r\nHost: localhost\r\n", 408},
      {"slow body",
       "POST /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50\r\n\r\n12345", 408},
      {"long URL", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"large header",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", 431},
      {"large body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "c8\r\n" +
           std::string(200, 'c') + "\r\n0\r\n\r\n",
       413},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpClient client(host_.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto response = client.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_TRUE(response->closed) << c.name;
  }
}

// Requests whose framing or host two readers could take differently are
// refused before anything reaches the application; what follows the head
// (a smuggled second request) never reaches it either.
TEST_F(HostTest, AmbiguousRequestsAreRefusedBeforeTheUpstream) {
  Start({.upstream = upstream_.url()});
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 501},
      {"unknown coding before chunked", "Transfer-Encoding: foo, chunked\r\n", 501},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"only a known coding", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"second header not chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       400},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", 400},
      {"empty coding", "Transfer-Encoding: \r\n", 400},
      {"two Host headers", "Host: other.example\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpClient client(host_.port());
    ASSERT_TRUE(
        client.Send("POST /form HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n" + smuggled));
    auto response = client.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_TRUE(response->closed) << c.name;
  }
  {
    HttpClient client(host_.port());
    ASSERT_TRUE(client.Send("POST /form HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    auto response = client.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << "Transfer-Encoding on HTTP/1.0";
  }
  // A coding that ends in chunked, in any letter case, is read as chunked.
  HttpClient client(host_.port());
  ASSERT_TRUE(
      client.Send("POST /chunked-ok HTTP/1.1\r\nHost: localhost\r\n"
                  "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto ok = client.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // An absolute target goes on in origin form with the host it names, and
  // header names with underscores stay behind.
  ASSERT_TRUE(
      client.Send("GET http://named.example/abs?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                  "X_Forwarded_For: 6.6.6.6\r\nX-Normal: yes\r\n\r\n"));
  auto absolute = client.ReadResponse();
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->status, 200);

  std::map<std::string, Upstream::Seen> by_line;
  for (const auto& seen : upstream_.requests()) {
    EXPECT_EQ(seen.request_line.find("/smuggled"), std::string::npos) << seen.request_line;
    EXPECT_EQ(seen.request_line.find("/form"), std::string::npos) << seen.request_line;
    by_line[seen.request_line] = seen;
  }
  EXPECT_EQ(by_line["POST /chunked-ok HTTP/1.1"].body, "abc");
  ASSERT_TRUE(by_line.count("GET /abs?x=1 HTTP/1.1"));
  const auto& abs = by_line["GET /abs?x=1 HTTP/1.1"];
  EXPECT_EQ(abs.headers.at("host"), "named.example");
  EXPECT_EQ(abs.headers.count("x_forwarded_for"), 0u);
  EXPECT_EQ(abs.headers.at("x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(abs.headers.at("x-normal"), "yes");
}

// The access log takes the target as the filters left it in their log
// notification, and escapes every request text so that no client can end a
// field early or forge a line.
TEST_F(HostTest, TheAccessLogTakesTheFiltersTargetAndEscapesRequestTexts) {
  Start({.root = Root(), .filters = {{"A", FilterA()}}},
        {"--access-log", (dir_ / "access.log").string()});
  HttpClient client(host_.port());
  client.Request("GET", "/secret/0123456789abcdef?k=0123456789");
  client.Request("GET", "/index.html?q=1", {"User-Agent: agent/1"});
  client.Request("GET", "/index.html?q=\"x\"",
                 {"User-Agent: a\" 200 9 \"forged\\", "Referer: r\x80\xff"});
  const std::string log = ReadFile(dir_ / "access.log");
  EXPECT_THAT(log, Not(HasSubstr("0123456789")));
  EXPECT_THAT(log, HasSubstr("\"GET /secret/ HTTP/1.1\" 404"));
  EXPECT_THAT(log, HasSubstr("127.0.0.1 - - ["));
  EXPECT_THAT(log, HasSubstr("\"GET /index.html?q=1 HTTP/1.1\" 200"));
  EXPECT_THAT(log, HasSubstr("\"agent/1\""));
  EXPECT_THAT(log, HasSubstr("\"GET /index.html?q=\\x22x\\x22 HTTP/1.1\" 200"));
  EXPECT_THAT(log, HasSubstr("\"r\\x80\\xFF\" \"a\\x22 200 9 \\x22forged\\x5C\""));
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Six quotes in each line: request, referer, agent.
    EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 6) << line;
  }
  EXPECT_EQ(count, 3);
}

// A filter that names the check and rule that refused a request (here both
// filters name one; the first report counts) has them on the request's access
// line; the next request on the same connection carries none.  A report
// without its size is refused.
TEST_F(HostTest, TheAccessLogNamesTheCheckAndRuleAFilterReports) {
  const struct {
    const char* format;
    std::vector<std::string> reported, next;  // pieces of the two lines
  } cases[] = {
      {"text",
       {"\"GET /report/x?r\\x22\\xE4\\xB8\\xAD HTTP/1.1\" 404 ",
        "us block=\"check-A\" rule=\"r\\x22\\xE4\\xB8\\xAD\"\n"},
       {"\"GET /index.html HTTP/1.1\" 200 ", "\"-\" \"-\" ", "us\n"}},
      {"json",
       {"{\"time\":\"20",
        "Z\",\"client\":\"127.0.0.1\",\"method\":\"GET\","
        "\"target\":\"/report/x?r\\\"\xE4\xB8\xAD\",\"protocol\":\"HTTP/1.1\",\"status\":404,",
        ",\"block\":\"check-A\",\"rule\":\"r\\\"\xE4\xB8\xAD\"}\n"},
       {"\"target\":\"/index.html\",\"protocol\":\"HTTP/1.1\",\"status\":200,",
        ",\"referer\":\"\",\"agent\":\"\",\"duration_us\":", "}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::filesystem::path log = dir_ / (std::string(c.format) + ".log");
    WriteFile(dir_ / "MetaBase.xml",
              MetabaseXml(
                  {.root = Root(),
                   .filters = {{"A", FilterA()}, {"B", FilterB()}},
                   .service_attributes = "VgdAccessLogFormat=\"" + std::string(c.format) + "\""}));
    VgdhostProcess host;  // one for each format
    ASSERT_TRUE(host.Start({"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "2",
                            "--access-log", log.string()},
                           dir_.path(), Env()))
        << host.output();
    HttpClient client(host.port());
    ASSERT_TRUE(client.Request("GET", "/report/x?r\"\xE4\xB8\xAD"));
    ASSERT_TRUE(client.Request("GET", "/index.html"));
    std::istringstream in(ReadFile(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& piece : c.reported) EXPECT_THAT(lines[0], HasSubstr(piece));
    for (const auto& piece : c.next) EXPECT_THAT(lines[1], HasSubstr(piece));
    EXPECT_THAT(lines[1], Not(HasSubstr("block")));
    EXPECT_THAT(RecordOf("A REPORT"),
                ::testing::ElementsAre("A REPORT 1 0," + std::to_string(ERROR_INVALID_PARAMETER)));
    std::filesystem::remove(dir_ / "record.log");
  }
}

// ---------------------------------------------------------- request bodies

// Bytes of every value, NUL, CR and LF among them, different for each size.
std::string BodyBytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The body in chunks of `piece` bytes.
std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[24];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(body, at, n).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

std::string HeadWithLength(const std::string& method, const std::string& target, std::size_t length,
                           const std::string& more = {}) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         more + "\r\n";
}

// Bodies below, at and beyond the part kept in memory reach the application
// byte for byte with their length, however the client framed them, and the
// spool leaves no file in its folder.
TEST_F(HostTest, BodiesOfEverySizeReachTheUpstreamByteForByte) {
  const auto spool = dir_ / "spool";
  std::filesystem::create_directories(spool);
  Start({.upstream = upstream_.url(),
         .service_attributes =
             "VgdBodyBufferBytes=\"65536\" VgdBodySpoolFolder=\"" + spool.string() + "\""});
  enum class Framing { kLength, kChunked, kExpect };
  const struct {
    const char* name;
    std::size_t size;
    Framing framing;
  } cases[] = {
      {"small", 100, Framing::kLength},
      {"as large as the memory part", 65536, Framing::kLength},
      {"one byte beyond", 65537, Framing::kLength},
      {"large", 3 * 1024 * 1024 + 5, Framing::kLength},
      {"large, chunked", 1024 * 1024 + 3, Framing::kChunked},
      {"large, after 100 Continue", 500000, Framing::kExpect},
  };
  HttpClient client(host_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = BodyBytes(c.size);
    const std::string target = "/upload/" + std::to_string(c.size);
    std::optional<HttpResponse> response;
    switch (c.framing) {
      case Framing::kLength: response = client.Request("POST", target, {}, body); break;
      case Framing::kChunked:
        ASSERT_TRUE(client.Send("POST " + target +
                                " HTTP/1.1\r\nHost: localhost\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                Chunked(body, 10000)));
        response = client.ReadResponse();
        break;
      case Framing::kExpect: {
        ASSERT_TRUE(
            client.Send(HeadWithLength("POST", target, c.size, "Expect: 100-continue\r\n")));
        auto interim = client.ReadResponse();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(client.Send(body));
        response = client.ReadResponse();
        break;
      }
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->closed);
    const auto seen = upstream_.requests().back();
    EXPECT_EQ(seen.request_line, "POST " + target + " HTTP/1.1");
    EXPECT_EQ(seen.headers.at("content-length"), std::to_string(c.size));
    EXPECT_EQ(seen.headers.count("transfer-encoding"), 0u);
    EXPECT_TRUE(seen.body == body) << "the application got other bytes";
    EXPECT_TRUE(std::filesystem::is_empty(spool));
  }

  // Without its folder a large body cannot be kept: 500, said on the
  // worker's standard error, and nothing reaches the application; a body
  // that fits in memory goes on.
  std::filesystem::remove(spool);
  const std::size_t before = upstream_.requests().size();
  HttpClient large(host_.port());
  auto refused = large.Request("POST", "/no-spool", {}, BodyBytes(100000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(refused->closed);
  EXPECT_THAT(host_.output(), HasSubstr("a request body cannot be kept in " + spool.string() +
                                        ": No such file or directory"));
  HttpClient small(host_.port());
  auto fits = small.Request("POST", "/fits", {}, BodyBytes(1000));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  ASSERT_EQ(upstream_.requests().size(), before + 1);
  EXPECT_EQ(upstream_.requests().back().request_line, "POST /fits HTTP/1.1");
}

// An extension gets the part in memory at once (cbAvailable) and reads the
// rest with ReadClient; a child request without an entity of its own gets
// the whole body.
TEST_F(HostTest, AnExtensionReadsTheRestOfALargeBodyWithReadClient) {
  const std::string ext = Ext();
  Start({.upstream = upstream_.url(),
         .service_maps = {"*," + ext + ",0"},
         .restrictions = {"1," + ext},
         .service_attributes = "VgdBodyBufferBytes=\"65536\""});
  const struct {
    std::size_t size;
    bool chunked;
    std::size_t available;
  } cases[] = {
      {1000, false, 1000},         {65536, false, 65536}, {65537, false, 65536},
      {1024 * 1024, false, 65536}, {300001, true, 65536},
  };
  HttpClient client(host_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " bytes chunked" : " bytes"));
    const std::string body = BodyBytes(c.size);
    if (c.chunked) {
      ASSERT_TRUE(
          client.Send("POST /form?mode=read HTTP/1.1\r\nHost: localhost\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" +
                      Chunked(body, 4096)));
    } else {
      ASSERT_TRUE(client.Send(HeadWithLength("POST", "/form?mode=read", c.size) + body));
    }
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("X-Total"), std::to_string(c.size));
    EXPECT_EQ(response->Header("X-Available"), std::to_string(c.available));
    const std::size_t reads = (c.size - c.available + 7000) / 7001 + 1;
    EXPECT_EQ(response->Header("X-Reads"), std::to_string(reads))
        << "full pieces, then 0 at the end";
    EXPECT_TRUE(response->body == body) << "the extension read other bytes";
  }
  // Handed on to the application: all of it, not only the part in memory.
  const std::string body = BodyBytes(700000);
  auto handed = client.Request("POST", "/handed", {}, body);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, 200);
  const auto seen = upstream_.requests().back();
  EXPECT_EQ(seen.request_line, "POST /handed HTTP/1.1");
  EXPECT_EQ(seen.headers.at("content-length"), "700000");
  EXPECT_TRUE(seen.body == body);
}

// The memory of all bodies in a worker is bounded: while one body holds its
// part, the next keeps only its first 64 KiB in memory, and the memory
// comes back when the request ends.
TEST_F(HostTest, BodiesShareOneMemoryBudgetPerWorker) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string ext = Ext();
  Start({.root = Root(),
         .service_maps = {"*," + ext + ",0"},
         .restrictions = {"1," + ext},
         .service_attributes = "VgdBodyBufferBytes=\"262144\" VgdBodyMemoryTotal=\"307200\""});
  const std::string body = BodyBytes(400000);
  // The bytes of a body the extension got in memory.  Each request closes
  // its connection, and the close comes after the request gave everything
  // back: the next one starts with this one's memory returned.
  const auto available = [&] {
    HttpClient client(host_.port());
    auto response = client.Request("POST", "/form?mode=read", {"Connection: close"}, body);
    EXPECT_TRUE(response && response->body == body);
    EXPECT_TRUE(client.ClosedByServer());
    return response ? response->Header("X-Available").value_or("") : "";
  };
  EXPECT_EQ(available(), "262144");
  HttpClient holder(host_.port());
  ASSERT_TRUE(holder.Send(
      HeadWithLength("POST", "/form?mode=block", body.size(), "Connection: close\r\n") + body));
  // The extension opens the pipe once the body is read: from here on the
  // holder's body keeps its memory until the extension is released.
  const int fifo = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  EXPECT_EQ(available(), "65536");
  ASSERT_EQ(::write(fifo, "x", 1), 1);
  ::close(fifo);
  auto released = holder.ReadResponse();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
  // The connection closes after its request has given everything back.
  EXPECT_TRUE(holder.ClosedByServer());
  EXPECT_EQ(available(), "262144");
}

// A body nothing can take is refused before it is read: no 100 Continue
// first, and the connection ends after the answer.  Bytes the client sends
// meanwhile do not destroy the answer.
TEST_F(HostTest, BodiesThatCannotBeTakenAreRefusedUnread) {
  const std::string ext = Ext();
  Start({.root = Root(),
         .site_maps = std::vector<std::string>{".read," + ext + ",0"},
         .restrictions = {"1," + ext},
         .service_attributes = "MaxRequestEntityAllowed=\"1000000\""});
  const std::string expect = "Expect: 100-continue\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"static file, waiting for 100 Continue",
       HeadWithLength("POST", "/index.html", 500000, expect), 405},
      {"static file, body on its way",
       HeadWithLength("PUT", "/new.html", 900000) + BodyBytes(900000), 405},
      {"static file, chunked",
       "POST /dir/ HTTP/1.1\r\nHost: localhost\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           Chunked(BodyBytes(200000), 8192),
       405},
      {"too large, waiting for 100 Continue", HeadWithLength("POST", "/x.read", 1000001, expect),
       413},
      {"too large, body on its way",
       HeadWithLength("POST", "/x.read", 1000001) + BodyBytes(1000001), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(host_.port());
    ASSERT_TRUE(client.Send(c.request));
    auto response = client.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Connection"), "close");
    // Done sending, as a client that read the answer: the server's end
    // follows at once.
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.ClosedByServer(std::chrono::seconds(5)));
  }
  // Without a body the refusal keeps the connection, as any 405 does; a
  // body for an extension is read.
  HttpClient client(host_.port());
  auto empty = client.Request("POST", "/index.html");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 405);
  EXPECT_FALSE(empty->closed);
  ASSERT_TRUE(client.Send(HeadWithLength("POST", "/x.read?mode=read", 5, expect)));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("hello"));
  auto read = client.ReadResponse();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "hello");
}

// -------------------------------------------------- configuration, errors

TEST_F(HostTest, CheckAndStartReportABadMetabaseOrLibraryClearly) {
  const std::string good = MetabaseXml({.root = Root(),
                                        .service_maps = {"*," + Ext() + ",0"},
                                        .restrictions = {"1," + Ext()},
                                        .filters = {{"A", FilterA()}}});
  const auto metabase = (dir_ / "MetaBase.xml").string();
  const struct {
    const char* name;
    std::string xml;
    int exit_code;
    std::string message;
  } cases[] = {
      {"good", good, 0, "configuration ok (1 site(s), 1 filter(s), 1 extension(s))"},
      {"bad binding", MetabaseXml({.root = Root(), .bindings = "127.0.0.1:http:"}), 1,
       "node /LM/W3SVC/1 (line 5): ServerBindings: \"127.0.0.1:http:\" is not address:port:host "
       "name"},
      {"filter node missing",
       std::string(good).replace(good.find("Location=\"/LM/W3SVC/Filters/A\""), 30,
                                 "Location=\"/LM/W3SVC/Filters/Z\""),
       1, "FilterLoadOrder names the filter \"A\", but there is no node /LM/W3SVC/Filters/A"},
      {"library missing", MetabaseXml({.root = Root(), .filters = {{"A", "/nonexistent/x.so"}}}), 1,
       "filter A: the library /nonexistent/x.so cannot be loaded"},
      {"not a filter",
       MetabaseXml({.root = Root(), .filters = {{"A", TestLibrary("not_a_filter")}}}), 1,
       "does not export GetFilterVersion"},
      {"bad script map", MetabaseXml({.root = Root(), .service_maps = {"php,x"}}), 1,
       "ScriptMaps: \"php,x\""},
      {"no document root", MetabaseXml({}), 1, "Path (the document root) is missing"},
      {"not XML", "<configuration><MBProperty>", 1, "line 1: not well-formed XML"},
      {"body memory part too small",
       MetabaseXml({.root = Root(), .service_attributes = "VgdBodyBufferBytes=\"1000\""}), 1,
       "VgdBodyBufferBytes: at least 65536 bytes are needed"},
      {"relative spool folder",
       MetabaseXml({.root = Root(), .service_attributes = "VgdBodySpoolFolder=\"spool\""}), 1,
       "VgdBodySpoolFolder: \"spool\" is not an absolute path"},
      {"unknown access log format",
       MetabaseXml({.root = Root(), .service_attributes = "VgdAccessLogFormat=\"xml\""}), 1,
       "VgdAccessLogFormat: \"xml\" is not \"text\" or \"json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(metabase, c.xml);
    const RunResult check = RunVgdhost({"-t", "--metabase", metabase}, Env());
    EXPECT_EQ(check.exit_code, c.exit_code) << check.output;
    EXPECT_THAT(check.output, HasSubstr(c.message));
    if (c.exit_code != 0) {
      EXPECT_THAT(check.output, HasSubstr(metabase));
    }
  }
  // A spool folder that is missing stops the worker before it serves.
  WriteFile(metabase, MetabaseXml({.root = Root(),
                                   .service_attributes =
                                       "VgdBodySpoolFolder=\"" + (dir_ / "gone").string() + "\""}));
  const RunResult no_spool =
      RunVgdhost({"--metabase", metabase, "--control", (dir_ / "control").string()}, Env());
  EXPECT_EQ(no_spool.exit_code, 1);
  EXPECT_THAT(no_spool.output,
              HasSubstr("the body spool folder " + (dir_ / "gone").string() +
                        " cannot hold temporary files: No such file or directory"));
  // Starting on a bad file fails the same way, before anything listens.
  const RunResult start = RunVgdhost(
      {"--metabase", (dir_ / "none.xml").string(), "--control", (dir_ / "control").string()});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_THAT(start.output, HasSubstr((dir_ / "none.xml").string() + ": cannot be read"));
  const RunResult help = RunVgdhost({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.output, HasSubstr("vgdhost reset"));
  EXPECT_EQ(RunVgdhost({"--bogus"}).exit_code, 2);
}

TEST_F(HostTest, QuickStartServesOneSiteFromTheCommandLine) {
  // One library as filter and wildcard extension, as the engine is loaded.
  ASSERT_TRUE(host_.Start({"--listen", "127.0.0.1:0", "--upstream", upstream_.url(), "--engine",
                           Ext(), "--threads", "1"},
                          dir_.path(), Env()))
      << host_.output();
  HttpClient client(host_.port());
  auto plain = client.Request("GET", "/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "upstream page /x");
  EXPECT_EQ(plain->Header("X-Engine-Filter"), "1");
  auto decorated = client.Request("GET", "/x?mode=decorate");
  ASSERT_TRUE(decorated);
  EXPECT_EQ(decorated->body, "TOP|upstream page /x?mode=decorate|BOTTOM status=200");
  const RunResult check =
      RunVgdhost({"-t", "--listen", "127.0.0.1:8080", "--root", Root(), "--engine", Ext()});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("1 filter(s), 1 extension(s)"));
  const RunResult no_target = RunVgdhost({"--listen", "127.0.0.1:8080"});
  EXPECT_EQ(no_target.exit_code, 2);
  EXPECT_THAT(no_target.output, HasSubstr("--upstream URL or --root DIR"));
}

}  // namespace
}  // namespace varnguard::testing
