// The built library, loaded as the web server loads it and driven only
// through its exported entry points and the binary interface.
#include <dlfcn.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include "isapi/isapi.h"

#include "tests/support/fake_extension_block.h"
#include "tests/support/fake_filter_context.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;

// Builds an install root with one script type, one URL rule and blockproxy on. The two environment
// variables name that root and the event-log file before any entry point runs.
TEST(EngineModuleTest, WorksThroughItsExportsOnly) {
  TempDir root;
  WriteFile(root / "ScriptName.txt", ".asp\n");
  WriteFile(root / "keysql.txt", "*select*\n");
  WriteFile(root / "Varnguard.ini", "[varnguard]\nblockproxy=1\n");
  std::filesystem::create_directories(root / "log");
  setenv("VARNGUARD_HOME", root.path().c_str(), 1);
  setenv("VARNGUARD_EVENTLOG", (root / "events.jsonl").c_str(), 1);

  // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
  // library's symbols out of the global scope.
  void* library = dlopen(VARNGUARD_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto get_version =
      reinterpret_cast<PFN_GetFilterVersion>(dlsym(library, "GetFilterVersion"));
  const auto filter_proc = reinterpret_cast<PFN_HttpFilterProc>(dlsym(library, "HttpFilterProc"));
  ASSERT_NE(get_version, nullptr);
  ASSERT_NE(filter_proc, nullptr);
  // The internal matcher must not be reachable through dlsym under either of the listed names.
  for (const char* internal :
       {"vgdWildMatch",
        "_ZN9varnguard12vgdWildMatchESt17basic_string_viewIcSt11char_traitsIcEES3_"}) {
    EXPECT_EQ(dlsym(library, internal), nullptr) << internal;
  }

  HTTP_FILTER_VERSION version{};
  // The server's filter revision is passed in. The returned flag word and description are then
  // checked exactly.
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  ASSERT_EQ(get_version(&version), TRUE);
  EXPECT_EQ(version.dwFlags, 0x040277C3u);
  EXPECT_STREQ(version.lpszFilterDesc, "Varnguard Filter");

  const auto url_map = [&](const std::string& query, std::map<std::string, std::string> extra,
                           FakeFilterContext* fake) {
    fake->variables = {{"QUERY_STRING", query},     {"SERVER_NAME", "www.site.com"},
                       {"REMOTE_ADDR", "10.0.0.9"}, {"LOCAL_ADDR", "10.0.0.1"},
                       {"PATH_INFO", "/news.asp"},  {"REQUEST_METHOD", "GET"}};
    fake->variables.insert(extra.begin(), extra.end());
    return filter_proc(fake->pfc(), SF_NOTIFY_URL_MAP,
                       fake->url_map("/news.asp", "/srv/www/news.asp"));
  };
  FakeFilterContext clean, attack, proxied;
  EXPECT_EQ(url_map("id=1", {}, &clean), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(clean.Response(), "");
  // The query matches *select* from keysql.txt. The proxied request below is refused because the
  // ini file sets blockproxy=1.
  EXPECT_EQ(url_map("id=1 select", {}, &attack), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_THAT(attack.Response(), HasSubstr("本页含有特定URL语句，暂时无法显示！"));
  EXPECT_EQ(url_map("id=2", {{"HTTP_X_FORWARDED_FOR", "1.2.3.4"}}, &proxied),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_THAT(proxied.Response(), HasSubstr("当前WEB服务器禁止通过代理服务器访问！"));

  // The extension: registration, a web shell stopped, a page handed on and
  // ended by the completion routine on another thread.
  const auto get_extension_version =
      reinterpret_cast<PFN_GetExtensionVersion>(dlsym(library, "GetExtensionVersion"));
  const auto extension_proc =
      reinterpret_cast<PFN_HttpExtensionProc>(dlsym(library, "HttpExtensionProc"));
  const auto terminate =
      reinterpret_cast<PFN_TerminateExtension>(dlsym(library, "TerminateExtension"));
  ASSERT_NE(get_extension_version, nullptr);
  ASSERT_NE(extension_proc, nullptr);
  ASSERT_NE(terminate, nullptr);
  HSE_VERSION_INFO extension_version{};
  EXPECT_EQ(get_extension_version(&extension_version), TRUE);
  EXPECT_STREQ(extension_version.lpszExtensionDesc, "Varnguard Extension");

  const auto prepare = [](FakeExtensionBlock* fake, const char* method, const std::string& body) {
    fake->method = method;
    fake->path_info = "/form.asp";
    fake->path_translated = "/srv/www/form.asp";
    fake->body = body;
    fake->variables = {{"URL", "/form.asp"},
                       {"HTTP_HOST", "www.site.com"},
                       {"REMOTE_ADDR", "10.0.0.9"},
                       {"LOCAL_ADDR", "10.0.0.1"}};
  };
  FakeExtensionBlock shell;
  prepare(&shell, "POST", "a=%3C%25eval request(%22x%22)%25%3E");
  // The refusal is answered at once: success is returned and the block page is written.
  EXPECT_EQ(extension_proc(shell.ecb()), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_THAT(shell.written, HasSubstr("当前发送的内容中包含“一句话木马”而被IIS防火墙系统禁止！"));

  FakeExtensionBlock page;
  prepare(&page, "GET", "");
  page.child_output = "<html>ok</html>";
  // A passing page returns pending. The completion routine, run on another thread, must write the
  // child output unchanged and end the session exactly once.
  EXPECT_EQ(extension_proc(page.ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
  std::thread([&page] { page.RunCompletion(); }).join();
  EXPECT_EQ(page.written, "<html>ok</html>");
  EXPECT_EQ(page.done_with_session_calls, 1);
  EXPECT_EQ(terminate(HSE_TERM_MUST_UNLOAD), TRUE);

  // It loaded the install root named by VARNGUARD_HOME and logged there.
  bool logged = false;
  // Any file in the log folder may hold the URL-rule record written for the attack request.
  for (const auto& entry : std::filesystem::directory_iterator(root / "log")) {
    logged =
        logged || ReadFile(entry.path()).find("本次拦截URL语句：*select*") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_THAT(ReadFile(root / "events.jsonl"), HasSubstr("\"source\":\"Varnguard\""));

  // The variables are removed so that later tests do not see this install root. dlclose must
  // return 0.
  unsetenv("VARNGUARD_HOME");
  unsetenv("VARNGUARD_EVENTLOG");
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace varnguard::testing
