// The paths of vgdhost that only show with the real server between real
// sockets: connections that carry more than one request (HTTP/1.0
// keep-alive, pipelining, Expect: 100-continue), the choice of a site by
// Host, a filter's error, nested child requests, an application that does
// not answer, and the life of the worker (a crash, resets by command and by
// SIGHUP, a new worker that dies, busy connections handed over).
//
// Each case is a server set-up and a script of steps - what the clients
// send, what they must get back, what happens to the server meanwhile -
// run by one driver.  Every wait has a bound of a few seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------- the cases

// What serves the site's requests.
enum class Handler {
  kStatic,     // static files
  kUpstream,   // the test application (VgdUpstream)
  kExtension,  // the exec extension as wildcard script map, then static files
};

struct Server {
  Handler handler = Handler::kStatic;
  std::vector<std::string> hosts = {};  // one more site per host name, serving "site <host>"
  bool default_site = true;             // a site for every other host name
  std::string service_attributes = {};  // more attributes of /LM/W3SVC
  bool raw_faults = false;              // the fault filter sees raw data (fault=...@raw_...)
};

enum class Kind {
  kSend,          // client `client` sends `text` (its first send connects it)
  kExpect,        // it reads one response: `status`, `body` in it, `headers`, `closed`
  kExpectClosed,  // it reads until the server closes: `body` in what came, `absent` not
  kMarker,        // the marker file holds `text`: the next worker's X-Marker
  kLoadFault,     // the file the fault filter reads as it loads holds `text` ("": none)
  kHold,          // waits until the extension blocks on the test pipe (mode=block)
  kRelease,       // lets it go on
  kReset,         // `vgdhost reset` ends within 10 s: exit code `status`, output with `body`
  kResetLater,    // starts `vgdhost reset` and goes on
  kResetDone,     // the reset started ends as kReset says
  kSignal,        // signal `status` to the server
  kAwaitOutput,   // the server says `text` (after whatever earlier steps awaited)
};

struct Step {
  Kind kind;
  int client = 0;
  std::string text = {};
  int status = 0;
  std::string body = {};
  std::string absent = {};
  std::vector<std::pair<std::string, std::optional<std::string>>> headers = {};
  std::optional<bool> closed = {};
  bool head = false;  // the response to a HEAD request: no body follows

  Step& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Step& Lacks(std::string name) {
    headers.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Step& Open() {
    closed = false;
    return *this;
  }
  Step& Closed() {
    closed = true;
    return *this;
  }
  Step& Head() {
    head = true;
    return *this;
  }
  Step& Without(std::string text) {
    absent = std::move(text);
    return *this;
  }
};

Step Send(int client, std::string bytes) {
  return {.kind = Kind::kSend, .client = client, .text = std::move(bytes)};
}
Step Expect(int client, int status, std::string body = {}) {
  return {.kind = Kind::kExpect, .client = client, .status = status, .body = std::move(body)};
}
Step ExpectClosed(int client, std::string body = {}) {
  return {.kind = Kind::kExpectClosed, .client = client, .body = std::move(body)};
}
Step Marker(std::string text) { return {.kind = Kind::kMarker, .text = std::move(text)}; }
Step LoadFault(std::string text) { return {.kind = Kind::kLoadFault, .text = std::move(text)}; }
Step Hold() { return {.kind = Kind::kHold}; }
Step Release() { return {.kind = Kind::kRelease}; }
Step Reset(int exit_code, std::string output) {
  return {.kind = Kind::kReset, .status = exit_code, .body = std::move(output)};
}
Step ResetLater() { return {.kind = Kind::kResetLater}; }
Step ResetDone(int exit_code, std::string output) {
  return {.kind = Kind::kResetDone, .status = exit_code, .body = std::move(output)};
}
Step Signal(int signal) { return {.kind = Kind::kSignal, .status = signal}; }
Step AwaitOutput(std::string text) { return {.kind = Kind::kAwaitOutput, .text = std::move(text)}; }

std::string Get(const std::string& target, const std::string& headers = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}
std::string Head(const std::string& target) {
  return "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}
std::string Post(const std::string& target, const std::string& body,
                 const std::string& headers = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Get10(const std::string& target, const std::string& headers = {}) {
  return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
}
std::string Post10(const std::string& target, const std::string& body,
                   const std::string& headers = {}) {
  return "POST " + target + " HTTP/1.0\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string GetFrom(const std::string& host, const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}
const std::string kKeepAlive = "Connection: keep-alive\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kBigFile(9000, 'x');

struct Case {
  std::string name;
  Server server;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The scripts read best one step a line.
// clang-format off
std::vector<Case> Cases() {
  std::vector<Case> cases;

  // ------------------------------------------- connections, many requests

  cases.push_back({"Http10KeepAliveOnStaticFiles", {}, {
      Send(0, Get10("/index.html", kKeepAlive)),
      Expect(0, 200, "home").With("Connection", "keep-alive").Open(),
      Send(0, Get10("/nothere", kKeepAlive)),
      Expect(0, 404).With("Connection", "keep-alive").Open(),
      Send(0, Get10("/big.txt", kKeepAlive)),
      Expect(0, 200, kBigFile).With("Content-Length", "9000").Open(),
      // Without keep-alive the connection ends with the answer.
      Send(0, Get10("/index.html")),
      Expect(0, 200, "home").With("Connection", "close"),
      ExpectClosed(0),
  }});

  cases.push_back({"Http10KeepAliveThroughTheProxy", {.handler = Handler::kUpstream}, {
      Send(0, Get10("/page", kKeepAlive)),
      Expect(0, 200, "upstream page /page").With("Connection", "keep-alive").Open(),
      Send(0, Post10("/form", "a=1", kKeepAlive)),
      Expect(0, 200, "upstream page /form").With("Connection", "keep-alive").Open(),
      // An answer of unknown length reaches an HTTP/1.0 client delimited
      // by the end of the connection, never chunked.
      Send(0, Get10("/chunked", kKeepAlive)),
      Expect(0, 200, "first second third").Lacks("Transfer-Encoding").Lacks("Content-Length"),
      ExpectClosed(0),
  }});

  cases.push_back({"ExpectContinue",
                   {.handler = Handler::kExtension,
                    .service_attributes = "MaxRequestEntityAllowed=\"100\""},
                   {
      // The client waits for the invitation before it sends the body.
      Send(0, "POST /index.html?mode=probe HTTP/1.1\r\nHost: localhost\r\n"
              "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n"),
      Expect(0, 100),
      Send(0, "a=1&b=2"),
      Expect(0, 200, "data=a=1&b=2").Open(),
      // A body that cannot be taken is refused at once, without an
      // invitation.
      Send(1, "POST /index.html HTTP/1.1\r\nHost: localhost\r\n"
              "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n"),
      Expect(1, 413).Closed(),
      // So is a request that a filter ends before its body is read.
      Send(2, "POST /index.html?fault=error@url_map HTTP/1.1\r\nHost: localhost\r\n"
              "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n"),
      Expect(2, 500).Closed(),
      // HTTP/1.0 knows no interim answers: the final one comes first.
      Send(3, Post10("/index.html?mode=probe", "a=1&b=2", "Expect: 100-continue\r\n")),
      Expect(3, 200, "data=a=1&b=2"),
  }});

  cases.push_back({"PipelinedRequestsAreAnsweredInOrder", {}, {
      Send(0, Get("/index.html") + Head("/big.txt") + Get("/nothere") + Get("/big.txt") +
                  Get("/index.html", kClose) + Post("/index.html", "abc")),
      Expect(0, 200, "home").Open(),
      Expect(0, 200).Head().With("Content-Length", "9000").Open(),
      Expect(0, 404).Open(),
      Expect(0, 200, kBigFile).Open(),
      Expect(0, 200, "home").With("Connection", "close"),
      // What the client sent after "Connection: close" is not served.
      ExpectClosed(0).Without("405"),
      // A request refused before the filters ends the connection: what was
      // sent behind it is never served.
      Send(1, Get("/../etc/passwd") + Get("/index.html")),
      Expect(1, 400).Closed(),
      ExpectClosed(1).Without("home"),
  }});

  cases.push_back({"PipelinedRequestsThroughTheProxy", {.handler = Handler::kUpstream}, {
      Send(0, Get("/a") + Post("/form", "x=1") + Get("/chunked") + Get("/missing") + Head("/b") +
                  Get("/big") + Get("/c")),
      Expect(0, 200, "upstream page /a").Open(),
      Expect(0, 200, "upstream page /form").Open(),
      Expect(0, 200, "first second third").With("Transfer-Encoding", "chunked").Open(),
      Expect(0, 404, "missing").Open(),
      Expect(0, 200).Head().With("Content-Length", "16").Open(),
      Expect(0, 200, "line 0\nline 1\n").With("Content-Length", "10000").Open(),
      Expect(0, 200, "upstream page /c").Open(),
  }});

  // ----------------------------------------------------- sites by Host

  cases.push_back({"ChoosesTheSiteByHost", {.hosts = {"a.example", "b.example"}}, {
      Send(0, GetFrom("a.example")),
      Expect(0, 200, "site a.example").Open(),
      // Host names ignore letter case and lose their port.
      Send(0, GetFrom("B.Example:8080")),
      Expect(0, 200, "site b.example").Open(),
      Send(0, GetFrom("other.example")),
      Expect(0, 200, "home").Open(),
      Send(0, GetFrom("[::1]:80")),
      Expect(0, 200, "home").Open(),
      // An absolute target names the host itself.
      Send(0, "GET http://b.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n"),
      Expect(0, 200, "site b.example").Open(),
      // HTTP/1.0 may name no host at all.
      Send(0, Get10("/", kKeepAlive)),
      Expect(0, 200, "home").Open(),
      Send(0, "GET / HTTP/1.0\r\nHost: a.example\r\n" + kKeepAlive + "\r\n"),
      Expect(0, 200, "site a.example").Open(),
  }});

  cases.push_back({"RefusesAHostNoSiteServes",
                   {.hosts = {"a.example", "b.example"}, .default_site = false}, {
      Send(0, GetFrom("other.example")),
      Expect(0, 400).Closed(),
      Send(1, Get10("/")),
      Expect(1, 400).Closed(),
      Send(2, GetFrom("a.example")),
      Expect(2, 200, "site a.example").Open(),
  }});

  // ---------------------------------------------------- failing parts

  // A filter's SF_STATUS_REQ_ERROR before anything went out is answered
  // 500, and the connection ends; nothing of the page it stopped follows.
  {
    Case c{"AFilterErrorAnswers500", {.raw_faults = true}, {}};
    int client = 0;
    for (const char* where : {"preproc", "url_map", "auth", "send_response"}) {
      c.steps.push_back(Send(client, Get("/index.html?fault=error@" + std::string(where))));
      c.steps.push_back(Expect(client, 500).Closed());
      c.steps.push_back(ExpectClosed(client).Without("home"));
      ++client;
    }
    // From the raw-data hook: the block under inspection stays behind, and
    // so does everything after it.
    c.steps.push_back(Send(client, Get("/index.html?fault=error@raw_head")));
    c.steps.push_back(ExpectClosed(client).Without("home"));
    ++client;
    c.steps.push_back(Send(client, Get("/big.txt?fault=error@raw_body")));
    c.steps.push_back(ExpectClosed(client, "HTTP/1.1 200 OK\r\n").Without("xxx"));
    ++client;
    c.steps.push_back(Send(client, Get("/index.html")));
    c.steps.push_back(Expect(client, 200, "home").Open());
    cases.push_back(c);
  }

  cases.push_back({"AFilterErrorStopsTheApplicationsAnswer", {.handler = Handler::kUpstream}, {
      Send(0, Get("/page?fault=error@send_response")),
      Expect(0, 500).Closed(),
      ExpectClosed(0).Without("upstream page"),
      Send(1, Get("/big?fault=error@send_response")),
      Expect(1, 500).Closed(),
      ExpectClosed(1).Without("line"),
      // The application's connection is fit for the next request.
      Send(2, Get("/page")),
      Expect(2, 200, "upstream page /page").Open(),
  }});

  cases.push_back({"ChildRequestsNestAtMostEightDeep", {.handler = Handler::kExtension}, {
      Send(0, Get("/index.html?mode=nest&n=0&stop=3")),
      Expect(0, 200, "[0[1[2[3leaf 2:200] 1:200] 0:200]"),
      // Without an end of its own, the ninth child is refused with 500 and
      // every level above completes.
      Send(1, Get("/index.html?mode=nest&n=0")),
      Expect(1, 200, "[0[1[2[3[4[5[6[7[8<html>").Without("[9"),
      Send(2, Get("/index.html?mode=nest&n=0")),
      Expect(2, 200, "Too many nested child requests."),
      Send(3, Get("/index.html?mode=nest&n=0")),
      Expect(3, 200, "</html>\n 8:500] 7:200] 6:200] 5:200] 4:200] 3:200] 2:200] 1:200] 0:200]"),
  }});

  cases.push_back({"AnApplicationThatDoesNotAnswer",
                   {.handler = Handler::kUpstream,
                    .service_attributes = "VgdUpstreamTimeout=\"1\""}, {
      Send(0, Get("/hang")),
      Expect(0, 504, "did not answer").Open(),
      Send(0, Get("/page")),
      Expect(0, 200, "upstream page /page").Open(),
      // Silent in the middle of its body: the client gets what came, and
      // the connection ends short of the length announced.
      Send(1, Get("/hang-body")),
      ExpectClosed(1, "Content-Length: 100\r\n").Without("504"),
  }});

  // ------------------------------------------------ the worker's life

  {
    Case c{"AWorkerThatCrashesIsReplaced", {}, {
        Send(0, Get("/index.html")),
        Expect(0, 200, "home").With("X-Marker", "one").Open(),
        Marker("two"),
        Send(1, Get("/index.html?fault=crash@url_map")),
        ExpectClosed(1).Without("HTTP/"),
        AwaitOutput("ended unexpectedly (signal 9); starting another"),
        // The kept-alive connection went with the worker; a new one is
        // served by the next.
        ExpectClosed(0),
        Send(2, Get("/index.html")),
        Expect(2, 200, "home").With("X-Marker", "two").Open(),
    }};
    // Again and again: a new worker each time, after a pause when it
    // happens often.
    for (int client = 3; client < 11; client += 2) {
      c.steps.push_back(Send(client, Get("/index.html?fault=crash@preproc")));
      c.steps.push_back(ExpectClosed(client).Without("HTTP/"));
      c.steps.push_back(Send(client + 1, Get("/index.html")));
      c.steps.push_back(Expect(client + 1, 200, "home").Open());
    }
    cases.push_back(c);
  }

  cases.push_back({"AReplacementThatDiesAtStartIsReplacedToo", {}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Marker("two"),
      LoadFault("crash-once"),
      Send(1, Get("/index.html?fault=crash@url_map")),
      ExpectClosed(1).Without("HTTP/"),
      AwaitOutput("ended unexpectedly (signal 9); starting another"),
      AwaitOutput("did not start: the worker ended at start (signal 9); starting another"),
      Send(2, Get("/index.html")),
      Expect(2, 200, "home").With("X-Marker", "two").Open(),
  }});

  cases.push_back({"ResetBySighup", {}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Marker("two"),
      Signal(SIGHUP),
      AwaitOutput("retires"),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
      Send(1, Get("/index.html")),
      Expect(1, 200, "home").With("X-Marker", "two").Open(),
      // A new worker that dies while it starts leaves the running one.
      Marker("three"),
      LoadFault("crash"),
      Signal(SIGHUP),
      AwaitOutput("reset failed: the worker ended at start (signal 9); the running worker goes on"),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
  }});

  cases.push_back({"ANewWorkerThatDiesIsReported", {}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Marker("two"),
      LoadFault("crash"),
      Reset(1, "reset failed: the worker ended at start (signal 9)"),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Send(1, Get("/index.html")),
      Expect(1, 200, "home").With("X-Marker", "one").Open(),
      LoadFault(""),
      Reset(0, "serves"),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
      // One that dies just after it took over is replaced like any other.
      Marker("three"),
      LoadFault("crash-later"),
      Reset(0, "serves"),
      AwaitOutput("ended unexpectedly (signal 9); starting another"),
      Send(2, Get("/index.html")),
      Expect(2, 200, "home").With("X-Marker", "three").Open(),
  }});

  cases.push_back({"ABusyConnectionIsHandedOverAfterItsResponse",
                   {.handler = Handler::kExtension}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Send(0, Get("/index.html?mode=block")),
      Hold(),
      Marker("two"),
      // The reset does not wait for the running request.
      ResetLater(),
      ResetDone(0, "serves"),
      Send(1, Get("/index.html")),
      Expect(1, 200, "home").With("X-Marker", "two").Open(),
      Release(),
      Expect(0, 200, "released").Open(),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
  }});

  cases.push_back({"AHandOverCarriesTheBytesAlreadyRead", {.handler = Handler::kExtension}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      // The second request is read with the first; the new worker answers it.
      Send(0, Get("/index.html?mode=block") + Get("/index.html") +
                  Post("/index.html?mode=probe", "p=1")),
      Hold(),
      Marker("two"),
      ResetLater(),
      ResetDone(0, "serves"),
      Release(),
      Expect(0, 200, "released").Open(),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
      Expect(0, 200, "data=p=1").Open(),
  }});

  cases.push_back({"ANewWorkerThatDiesWhileTheOldOneFinishes", {.handler = Handler::kExtension}, {
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "one").Open(),
      Send(0, Get("/index.html?mode=block") + Get("/index.html")),
      Hold(),
      Marker("two"),
      ResetLater(),
      ResetDone(0, "serves"),
      // The worker that took over dies; the one that replaces it takes a
      // second to start, and the old worker's connection waits for it.
      LoadFault("slow"),
      Send(1, Get("/index.html?fault=crash@url_map")),
      ExpectClosed(1).Without("HTTP/"),
      AwaitOutput("ended unexpectedly (signal 9); starting another"),
      Release(),
      Expect(0, 200, "released").Open(),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "two").Open(),
      Marker("three"),
      LoadFault(""),
      Reset(0, "serves"),
      Send(0, Get("/index.html")),
      Expect(0, 200, "home").With("X-Marker", "three").Open(),
  }});

  return cases;
}
// clang-format on

// ------------------------------------------------------------- the driver

class HostPathsTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    // A request still held in the extension would keep the worker from
    // ending.
    if (fifo_ >= 0) Release();
    // A reset still under way is answered when the server stops.
    if (reset_.valid()) {
      host_->Terminate();
      reset_.wait();
    }
    host_.reset();
  }

  // The metabase for `server`, every site on one port: the header filter
  // (X-Marker) and the fault filter in front of each.
  std::string Metabase(const Server& server) {
    const std::string ext = TestLibrary("exec_extension");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n";
    xml += "<IIsWebService Location=\"/LM/W3SVC\" " + server.service_attributes;
    if (server.handler == Handler::kExtension) {
      xml += " ScriptMaps=\"*," + ext + ",0\" WebSvcExtRestrictionList=\"1," + ext + "\"";
    }
    xml += "/>\n";
    xml += "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"Headers,Fault\"/>\n";
    xml += "<IIsFilter Location=\"/LM/W3SVC/Filters/Headers\" FilterPath=\"" +
           TestLibrary("header_filter") + "\"/>\n";
    xml += "<IIsFilter Location=\"/LM/W3SVC/Filters/Fault\" FilterPath=\"" +
           TestLibrary("fault_filter") + "\"/>\n";
    std::vector<std::pair<std::string, std::string>> sites;  // host, document root
    if (server.default_site) sites.emplace_back("", (dir_ / "www").string());
    for (const auto& host : server.hosts) {
      WriteFile(dir_ / ("site-" + host) / "index.html", "site " + host);
      sites.emplace_back(host, (dir_ / ("site-" + host)).string());
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
      const std::string node = "/LM/W3SVC/" + std::to_string(i + 1);
      xml += "<IIsWebServer Location=\"" + node +
             "\" ServerBindings=\"127.0.0.1:0:" + sites[i].first + "\"/>\n";
      xml += "<IIsWebVirtualDir Location=\"" + node + "/ROOT\" Path=\"" + sites[i].second + "\"";
      if (server.handler == Handler::kUpstream) xml += " VgdUpstream=\"" + upstream_.url() + "\"";
      xml += "/>\n";
    }
    xml += "</MBProperty>\n</configuration>\n";
    return xml;
  }

  void Start(const Server& server) {
    WriteFile(dir_ / "www/index.html", "home");
    WriteFile(dir_ / "www/big.txt", kBigFile);
    WriteFile(dir_ / "marker.txt", "one");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    WriteFile(dir_ / "MetaBase.xml", Metabase(server));
    env_ = {{"VG_MARKER_FILE", (dir_ / "marker.txt").string()},
            {"VG_TEST_FIFO", (dir_ / "fifo").string()},
            {"VG_FAULT_LOAD", (dir_ / "fault-load").string()}};
    if (server.raw_faults) env_["VG_FAULT_RAW"] = "1";
    host_ = std::make_unique<VgdhostProcess>();
    ASSERT_TRUE(host_->Start(
        {"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "2", "--grace", "5"},
        dir_.path(), env_))
        << host_->output();
  }

  HttpClient& Client(int index) {
    auto& client = clients_[index];
    if (!client) client = std::make_unique<HttpClient>(host_->port());
    return *client;
  }

  void Release() {
    ASSERT_EQ(::write(fifo_, "x", 1), 1);
    ::close(fifo_);
    fifo_ = -1;
  }

  void CheckReset(const RunResult& result, const Step& step) {
    EXPECT_EQ(result.exit_code, step.status) << result.output;
    EXPECT_NE(result.output.find(step.body), std::string::npos) << result.output;
  }

  void Run(const Step& step) {
    switch (step.kind) {
      case Kind::kSend:
        ASSERT_TRUE(Client(step.client).connected());
        ASSERT_TRUE(Client(step.client).Send(step.text));
        break;
      case Kind::kExpect: {
        auto response = Client(step.client).ReadResponse(step.head, 10s);
        ASSERT_TRUE(response) << "no response";
        EXPECT_EQ(response->status, step.status);
        EXPECT_NE(response->body.find(step.body), std::string::npos) << response->body;
        if (!step.absent.empty()) {
          EXPECT_EQ(response->body.find(step.absent), std::string::npos) << response->body;
        }
        for (const auto& [name, value] : step.headers) {
          EXPECT_EQ(response->Header(name), value) << name;
        }
        if (step.closed) {
          EXPECT_EQ(response->closed, *step.closed);
        }
        break;
      }
      case Kind::kExpectClosed: {
        HttpClient& client = Client(step.client);
        const std::string rest = client.ReadUntilClosed(10s);
        EXPECT_TRUE(client.ClosedByServer(0s)) << "still open after: " << rest;
        EXPECT_NE(rest.find(step.body), std::string::npos) << rest;
        if (!step.absent.empty()) {
          EXPECT_EQ(rest.find(step.absent), std::string::npos) << rest;
        }
        break;
      }
      case Kind::kMarker: WriteFile(dir_ / "marker.txt", step.text); break;
      case Kind::kLoadFault:
        if (step.text.empty()) {
          std::filesystem::remove(dir_ / "fault-load");
        } else {
          WriteFile(dir_ / "fault-load", step.text);
        }
        break;
      case Kind::kHold: {
        // The pipe opens for writing once the extension has opened it for
        // reading.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((fifo_ = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(fifo_, 0) << "the extension never waited on the pipe";
        break;
      }
      case Kind::kRelease:
        ASSERT_GE(fifo_, 0);
        Release();
        break;
      case Kind::kReset:
      case Kind::kResetLater:
        reset_ = std::async(std::launch::async, [this] { return host_->Reset(); });
        if (step.kind == Kind::kResetLater) break;
        [[fallthrough]];
      case Kind::kResetDone:
        ASSERT_TRUE(reset_.valid());
        ASSERT_EQ(reset_.wait_for(10s), std::future_status::ready) << "the reset did not return";
        CheckReset(reset_.get(), step);
        break;
      case Kind::kSignal: host_->Signal(step.status); break;
      case Kind::kAwaitOutput: {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t at;
        while ((at = host_->output().find(step.text, output_seen_)) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(at, std::string::npos) << "never said: " << step.text;
        output_seen_ = at + step.text.size();
        break;
      }
    }
  }

  TempDir dir_;
  Upstream upstream_;
  std::map<std::string, std::string> env_;
  std::future<RunResult> reset_;
  std::unique_ptr<VgdhostProcess> host_;
  std::map<int, std::unique_ptr<HttpClient>> clients_;
  int fifo_ = -1;
  std::size_t output_seen_ = 0;
};

TEST_P(HostPathsTest, Runs) {
  const Case& c = GetParam();
  Start(c.server);
  if (HasFatalFailure()) return;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + " (client " + std::to_string(c.steps[i].client) +
                 ")");
    Run(c.steps[i]);
    if (HasFatalFailure()) break;
  }
  if (HasFailure()) ADD_FAILURE() << "server output:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostPathsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnguard::testing
