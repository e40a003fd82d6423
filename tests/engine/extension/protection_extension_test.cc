// The protection layer in the extension: bodies of any method, type and size
// within protectbody, their page and record, and blocks.jsonl for the
// extension's own checks.
#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/attack_log.h"
#include "engine/core/log_files.h"
#include "engine/extension/varnguard_extension.h"
#include "tests/support/attack_log_entries.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_extension_block.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets its own install root holding the word lists and rule files below. Engine and
// extension are built only in Start, so a test first picks its ini lines. extension_ is declared
// after engine_, so it is destroyed before the engine it was built from.
class ProtectionExtensionTest : public ::testing::Test {
 protected:
  ProtectionExtensionTest() {
    // The fake clock starts at the real time. AttackLogEntries then opens the file that
    // AttackLogFileName names for the same moment the engine logs under.
    env_.now = std::time(nullptr);
    std::filesystem::create_directories(root_ / "log");
    WriteFile(root_ / "ScriptName.txt", ".asp\n");
    // trusted.example is the host whose posts LimitsAndWhiteListsLetBodiesPass expects to pass
    // even though the body matches sqli-1.
    WriteFile(root_ / "postdna.txt", "trusted.example\n");
    // Each rule line holds an id, where to look and a pattern. sqli-1 and ws-1 are the ids the
    // first test expects to see named on the page, in the attack log and in blocks.jsonl.
    WriteFile(root_ / "protect_sqli.txt", "sqli-1 args union\\s+select\n");
    WriteFile(root_ / "protect_webshell.txt", "ws-1 files <\\?php\nws-2 filename \\.php$\n");
  }
  // The ini must be written before the Engine is constructed, so the settings in `ini` are on disk
  // when the engine starts.
  void Start(const std::string& ini) {
    WriteFile(root_ / "Varnguard.ini", "[varnguard]\n" + ini);
    engine_ = std::make_unique<Engine>(root_.path(), &env_);
    extension_ = std::make_unique<CVarnguardExtension>(*engine_);
  }
  // path_translated puts the URL under /srv/www, which becomes the last line of each attack-log
  // entry. The client and server addresses here reappear in the expected request line.
  static void Prepare(FakeExtensionBlock* fake, const std::string& method, const std::string& url,
                      const std::string& type, const std::string& body) {
    fake->method = method;
    fake->path_info = url;
    fake->path_translated = "/srv/www" + url;
    fake->content_type = type;
    fake->body = body;
    fake->variables["URL"] = url;
    fake->variables["HTTP_HOST"] = "www.site.com";
    fake->variables["REMOTE_ADDR"] = "10.0.0.9";
    fake->variables["LOCAL_ADDR"] = "10.0.0.1";
  }
  // When the extension answers HSE_STATUS_PENDING, the fake's completion runs on another thread
  // and is joined before returning, so callers see everything it wrote. The tests expect a blocked
  // request to return HSE_STATUS_SUCCESS instead.
  DWORD Handle(FakeExtensionBlock* fake) {
    const DWORD result = extension_->HttpExtensionProc(fake->ecb());
    if (result == HSE_STATUS_PENDING) std::thread([fake] { fake->RunCompletion(); }).join();
    return result;
  }
  std::vector<std::string> AttackLogEntries() {
    return testing::AttackLogEntries(root_ / "log" / AttackLogFileName(env_.now));
  }

  TempDir root_;
  FakeEnv env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CVarnguardExtension> extension_;
};

// Every case must be blocked with the keyword page naming its rule. Each must also append a
// four-line attack-log entry and a blocks.jsonl record with check "protection".
TEST_F(ProtectionExtensionTest, BodiesOfEveryKindAnswerWithTheKeywordPageNamingTheRule) {
  Start("protection=1\nblocklog=1\n");
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"\r\n\r\n"
      "GIF89a<?php x\r\n--b--\r\n";
  // The location names the body kind and the field: json.q for a JSON key, form.b for a form
  // field, file.f for the field of an uploaded file. The last case pads the form with 60000 bytes,
  // so the match lies beyond what the POST check reads and only the protection layer can find it.
  const struct {
    const char* name;
    const char* method;
    const char* type;
    std::string body;
    const char* rule;
    const char* location;
  } cases[] = {
      {"JSON to a route without a type", "POST", "application/json", "{\"q\":\"1 union select 2\"}",
       "sqli-1", "json.q"},
      {"form of a PUT", "PUT", "application/x-www-form-urlencoded", "a=1&b=union%20select",
       "sqli-1", "form.b"},
      {"file content", "POST", "multipart/form-data; boundary=b", multipart, "ws-1", "file.f"},
      {"body above the size the POST check reads", "POST", "application/x-www-form-urlencoded",
       "pad=" + std::string(60000, 'a') + "&q=union+select", "sqli-1", "form.q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, c.method, "/api/items", c.type, c.body);
    EXPECT_EQ(Handle(&fake), static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_THAT(fake.written, HasSubstr(std::string("本页发送的信息中含有关键字（") + c.rule +
                                        "），暂时无法显示！"));
    const std::vector<std::string> entries = AttackLogEntries();
    // The attack log keeps growing across the loop and may hold earlier entries, so only its last
    // four entries are checked against this request.
    ASSERT_GE(entries.size(), 4u);
    EXPECT_THAT(
        std::vector<std::string>(entries.end() - 4, entries.end()),
        ElementsAre("---", std::string("本次拦截防护规则：") + c.rule + "，位置：" + c.location,
                    AttackLogRequestLine(kOpenPostBlocked, "10.0.0.9", "10.0.0.1", "www.site.com",
                                         "/api/items", ""),
                    "/srv/www/api/items"));
    EXPECT_THAT(ReadFile(root_ / "log" / "blocks.jsonl"),
                HasSubstr(std::string("\"method\":\"") + c.method +
                          "\",\"url\":\"/api/items\","
                          "\"check\":\"protection\",\"rule\":\"" +
                          c.rule + "\""));
  }
}

// protectbody=100 limits how far a body is searched. In the first case "union+select" starts after
// "pad=", 200 pad bytes and "&q=", past byte 100, so it is never seen. Every case must be passed
// on as pending with nothing written.
TEST_F(ProtectionExtensionTest, LimitsAndWhiteListsLetBodiesPass) {
  Start("protection=1\nprotectbody=100\n");
  const struct {
    const char* name;
    const char* host;
    std::string body;
  } cases[] = {
      {"finding past protectbody", "www.site.com",
       "pad=" + std::string(200, 'a') + "&q=union+select"},
      {"host of postdna.txt", "trusted.example", "q=union+select"},
      {"ordinary post", "www.site.com", "q=hello+world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtensionBlock fake;
    Prepare(&fake, "POST", "/api/items", "application/x-www-form-urlencoded", c.body);
    // Overrides the host that Prepare set, so the second case arrives from the whitelisted host.
    fake.variables["HTTP_HOST"] = c.host;
    EXPECT_EQ(Handle(&fake), static_cast<DWORD>(HSE_STATUS_PENDING));
    EXPECT_THAT(fake.written, IsEmpty());
  }
}

// Without protection=1 the JSON body that sqli-1 matches passes. The extension's own webshell
// check still blocks the ASP post.
TEST_F(ProtectionExtensionTest, OffByDefaultAndTheListChecksWriteTheirLines) {
  Start("blocklog=1\n");
  FakeExtensionBlock json;
  Prepare(&json, "POST", "/api/items", "application/json", "{\"q\":\"1 union select 2\"}");
  EXPECT_EQ(Handle(&json), static_cast<DWORD>(HSE_STATUS_PENDING));

  FakeExtensionBlock shell;
  Prepare(&shell, "POST", "/a.asp", "application/x-www-form-urlencoded",
          "x=<%25eval request(\"p\")%25>");
  EXPECT_EQ(Handle(&shell), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  const std::string lines = ReadFile(root_ / "log" / "blocks.jsonl");
  EXPECT_THAT(lines,
              HasSubstr("\"check\":\"webshell\",\"rule\":\"blockmuma\",\"location\":\"body\","
                        "\"excerpt\":\"x=\\u003c%eval request(\\\"p\\\")%\\u003e\"}\n"));
  // Exactly one line: the JSON request that passed must leave no record.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

}  // namespace
}  // namespace varnguard::testing
