// The registration end to end: vgdIIsCmd writes the metabase, the real
// vgdhost reads it at its next reset and loads the real Varnguard.so from
// the install root, over real sockets on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "tests/host/host_harness.h"
#include "tests/iiscmd/iiscmd_program.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSqlUrl[] = "/news.asp?id=1%20union%20select%20pass%20from%20users";
constexpr char kWebShell[] = "msg=%3C%25eval%20request(%22x%22)%25%3E";

std::string Gbk(const std::string& utf8) { return platform::Utf8ToAnsi(utf8); }

class RegistrationEndToEndTest : public ::testing::Test {
 protected:
  RegistrationEndToEndTest() {
    // The install root as the setup lays it out: the package and the engine.
    std::filesystem::create_directories(root() / "log");
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root() / entry.path().filename());
    }
    std::filesystem::copy_file(VARNGUARD_SO, root() / "Varnguard.so");
    // A server that knows nothing of the engine yet: one site in front of
    // an application, libraries refused unless listed.
    WriteFile(metabase(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n"
              "<IIsWebService Location=\"/LM/W3SVC\" WebSvcExtRestrictionList=\"0,*.so\"/>\n"
              "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"\"/>\n"
              "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\"127.0.0.1:0:\"/>\n"
              "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\" VgdUpstream=\"" +
                  upstream_.url() + "\"/>\n</MBProperty>\n</configuration>\n");
  }
  ~RegistrationEndToEndTest() override { host_.Terminate(); }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path metabase() const { return dir_ / "MetaBase.xml"; }
  EnvOverrides Env() const {
    return {{"VARNGUARD_HOME", root().string()},
            {"VGDHOST_METABASE", metabase().string()},
            {"VARNGUARD_EVENTLOG", (dir_ / "events.jsonl").string()}};
  }

  void Register(const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
      const IisCmdRun run = RunIisCmd({command}, Env());
      ASSERT_EQ(run.exit_code, 0) << command << ": " << run.err;
    }
    const RunResult check = RunVgdhost({"-t", "--metabase", metabase().string()}, Env());
    ASSERT_EQ(check.exit_code, 0) << check.output;
    const RunResult reset = host_.Reset();
    ASSERT_EQ(reset.exit_code, 0) << reset.output;
  }

  std::optional<HttpResponse> Request(const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    HttpClient client(host_.port());
    return client.Request(method, target, {"Content-Type: application/x-www-form-urlencoded"},
                          body);
  }

  TempDir dir_;
  Upstream upstream_;
  VgdhostProcess host_;
};

TEST_F(RegistrationEndToEndTest, TheEngineInspectsRequestsAfterAddAndNotAfterDel) {
  ASSERT_TRUE(
      host_.Start({"--metabase", metabase().string(), "--threads", "2"}, dir_.path(), Env()))
      << host_.output();
  auto before = Request("GET", kSqlUrl);
  ASSERT_TRUE(before);
  EXPECT_THAT(before->body, HasSubstr("upstream page /news.asp"));

  // Registered: the filter's URL/SQL rule refuses the request, and the
  // wildcard extension refuses a post the filter alone would let through.
  Register({"addF", "addExt"});
  auto blocked = Request("GET", kSqlUrl);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 403);  // the package's blockstatus
  EXPECT_THAT(blocked->body, HasSubstr(Gbk("本页含有特定URL语句，暂时无法显示！")));
  auto post = Request("POST", "/guestbook.asp", kWebShell);
  ASSERT_TRUE(post);
  EXPECT_THAT(post->body,
              HasSubstr(Gbk("当前发送的内容中包含“一句话木马”而被IIS防火墙系统禁止！")));
  const std::size_t seen = upstream_.requests().size();
  EXPECT_EQ(seen, 1u);  // only the request before the registration
  auto page = Request("GET", "/news.asp?id=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "upstream page /news.asp?id=1");

  // Removed: the same requests reach the application again.
  Register({"delF", "delEXt"});
  auto after = Request("GET", kSqlUrl);
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr("upstream page /news.asp"));
  auto post_after = Request("POST", "/guestbook.asp", kWebShell);
  ASSERT_TRUE(post_after);
  EXPECT_THAT(post_after->body, Not(HasSubstr(Gbk("一句话木马"))));
  EXPECT_EQ(upstream_.requests().size(), seen + 3);
}

}  // namespace
}  // namespace varnguard::testing
