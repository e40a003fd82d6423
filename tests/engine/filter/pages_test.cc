// The engine's pages, registration with the server and the header hook.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "common/build_config.h"
#include "common/md5.h"
#include "engine/resources/resources.h"
#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PagesTest : public FilterTest {
 protected:
  // Starts the filter in each test, so every case reads pages from a freshly loaded engine.
  PagesTest() { StartFilter(); }
};

TEST_F(PagesTest, EveryBlockPageHasTheCommonFrame) {
  // The title joins fixed text and the vendor address from the build configuration, so changing
  // that address changes every block page.
  const std::string title =
      "<title>OrlentaIIS防火墙 " + std::string(build::kVendorWebAddress) + "</title>";
  for (int page : {125, 126, 127, 132, 133, 134, 135, 136, 137, 138, 139, 140}) {
    SCOPED_TRACE(page);
    const std::string text = vgdGetRes2(engine(), page);
    EXPECT_THAT(text, HasSubstr("<meta http-equiv=\"Content-Language\" content=\"zh-cn\">"));
    EXPECT_THAT(text, HasSubstr("charset=gb2312\">"));
    EXPECT_THAT(text, HasSubstr(title));
    // Comparing presence with page != 135 requires the font style on every listed page except 135,
    // and its absence on 135.
    EXPECT_EQ(text.find("font-family: 宋体; font-size: 9pt") != std::string::npos, page != 135);
    // In the same way, page 127 alone must lack the line that stops the browser loading the rest
    // of the page.
    EXPECT_EQ(text.find("document.execCommand(\"stop\");") != std::string::npos, page != 127);
  }
  EXPECT_THAT(vgdGetRes2(engine(), kPageWebShell),
              HasSubstr("当前发送的内容中包含“一句话木马”而被IIS防火墙系统禁止！"));
}

TEST_F(PagesTest, FormattingFillsPlaceholdersAndLeavesOtherPagesAsStored) {
  FakeFilterContext f125;
  // The limit is passed twice because the page shows it in two places: the visible text and the
  // commented-out alert checked below.
  vgdSendPage(engine(), FilterRequest(f125.pfc()), kPageUrlTooLong, 1024, 1024);
  EXPECT_THAT(f125.written, HasSubstr("不能超过1024个字符。</font>"));
  EXPECT_THAT(
      f125.written,
      HasSubstr("//"
                "window.alert('"
                "URL长度超过限制，暂时无法访问！当前服务器限制URL长度不能超过1024个字符。');"));

  // These pages hold no placeholders; the extra address argument must leave them exactly as
  // stored.
  for (int page : {kPageKeywordHidden, kPageFilePath}) {
    FakeFilterContext fake;
    vgdSendPage(engine(), FilterRequest(fake.pfc()), page, "10.0.0.1");
    EXPECT_EQ(fake.written, vgdGetRes2(engine(), page)) << page;
  }
  FakeFilterContext login;  // its script holds "%" and is never a format
  vgdSendPage(engine(), FilterRequest(login.pfc()), kPageLogin);
  EXPECT_EQ(login.written, vgdGetRes2(engine(), kPageLogin));
  // Finding "% 4" from the script proves the percent sign reached the browser untouched.
  EXPECT_THAT(login.written, HasSubstr("% 4"));
}

TEST_F(PagesTest, AFormattedPageLongerThanItsBufferIsCut) {
  // 5000 bytes of key make the formatted page overflow the fixed page buffer.
  const std::string key(5000, 'k');
  FakeFilterContext fake;
  vgdSendPage(engine(), FilterRequest(fake.pfc()), kPageKeyword, key.c_str());
  // One byte of kPageBufferSize is kept for the terminator, so the page sent is kPageBufferSize -
  // 1 bytes.
  EXPECT_EQ(fake.written.size(), kPageBufferSize - 1);
  EXPECT_EQ(fake.written, PageBody(kPageKeyword, key.c_str()));
}

TEST_F(PagesTest, AMissingPageIsSentEmptyAndNamedInTheDebugLog) {
  settings().writedebuginfo = 1;
  FakeFilterContext fake;
  // No page is stored under id 124.
  vgdSendPage(engine(), FilterRequest(fake.pfc()), 124);
  // The response still goes out, with headers and an empty body, rather than the request failing.
  EXPECT_EQ(fake.Response(), PageResponse(""));
  EXPECT_THAT(DebugLog(), HasSubstr("vgdGetRes2 - hResRsrc == NULL"));
}

TEST_F(PagesTest, LoginAndMenuKeepTheirAddressToThemselves) {
  for (int page : {kPageLogin, kPageMenu}) {
    // The no-referrer meta keeps browsers from sending these pages' address in the Referer of any
    // link followed from them.
    EXPECT_THAT(vgdGetRes2(engine(), page),
                HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
  }
  const std::string menu = vgdGetRes2(engine(), kPageMenu);
  for (const char* link : {"href=\"/vgdReadLog/dir/\"", "href=\"/vgdReadLog/del/\""}) {
    EXPECT_THAT(menu, HasSubstr(link));
  }
  EXPECT_THAT(menu, HasSubstr("href=\"http://" + std::string(build::kVendorAccountAddress) + "\""));
  EXPECT_THAT(menu, HasSubstr("href=\"http://" + std::string(build::kVendorWebAddress) + "\""));
  const std::string login = vgdGetRes2(engine(), kPageLogin);
  EXPECT_THAT(login, HasSubstr("<form name=\"userlogin\" method=\"POST\" action=\""));
  // The browser enforces these form limits: 8 characters for the user name, 20 for the password.
  EXPECT_THAT(login, HasSubstr("name=\"username\" size=\"20\" maxlength=\"8\""));
  EXPECT_THAT(login, HasSubstr("name=\"password\" size=\"20\" maxlength=\"20\""));
  EXPECT_THAT(login, HasSubstr("value=\" 登录 \" name=\"B1\""));
  EXPECT_THAT(login, HasSubstr("value=\" 重置 \" name=\"B2\""));
}

// The login page computes the digest in the browser with its own MD5; run it
// with Node.js where the machine has it.
TEST_F(PagesTest, LoginPageScriptComputesTheSameDigest) {
  // std::system returns nonzero when the shell cannot run node, so the test is skipped rather than
  // failed.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Node.js here";
  const std::string page = vgdGetRes2(engine(), kPageLogin);
  // 31 is the length of the opening tag searched for, so start points at the first character of
  // the script.
  const std::size_t start = page.find("<script type=\"text/javascript\">") + 31;
  const std::string script = page.substr(start, page.find("</script>", start) - start);
  const std::string file = (root_ / "md5.js").string();
  // 119 bytes plus the padding byte and the 8-byte length fill exactly two 64-byte MD5 blocks.
  std::ofstream(file) << script
                      << "\nfor (const t of ['', 'admin' + 'secret123', 'a'.repeat(119)])"
                         " console.log(vgdMd5(t));\n";
  FILE* pipe = popen(("node " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Each output line is a 32-digit hex digest and a newline; only the first 32 characters are
  // kept.
  char line[64];
  std::vector<std::string> digests;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) digests.emplace_back(line, 32);
  pclose(pipe);
  EXPECT_EQ(digests, (std::vector<std::string>{Md5Hex(""), Md5Hex("adminsecret123"),
                                               Md5Hex(std::string(119, 'a'))}));
}

TEST_F(PagesTest, StringTableHoldsTheDescriptions) {
  char buffer[256];
  // The return value counts the characters copied, without the terminator: 16 for "Varnguard
  // Filter".
  EXPECT_EQ(LoadResourceString(kStringFilterDescription, buffer, sizeof(buffer)), 16u);
  EXPECT_STREQ(buffer, "Varnguard Filter");
  // With a buffer of 10, the call returns 9 characters and a terminator.
  EXPECT_EQ(LoadResourceString(kStringExtensionDescription, buffer, 10), 9u);
  EXPECT_STREQ(buffer, "Varnguard");
  // Id 7 holds no string, so 0 characters come back.
  EXPECT_EQ(LoadResourceString(7, buffer, sizeof(buffer)), 0u);
}

TEST_F(PagesTest, RegistrationRecordAndQuietNotifications) {
  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  EXPECT_EQ(filter().GetFilterVersion(&version), TRUE);
  EXPECT_EQ(version.dwFlags, 0x040277C3u);
  EXPECT_EQ(version.dwFilterVersion, 0x60000u);
  EXPECT_STREQ(version.lpszFilterDesc, "Varnguard Filter");

  // The filter acts on none of these notifications: each must pass on, write nothing and read no
  // server variable, so the null notification data is never touched.
  for (DWORD type : {SF_NOTIFY_AUTHENTICATION, SF_NOTIFY_LOG, SF_NOTIFY_END_OF_REQUEST,
                     SF_NOTIFY_END_OF_NET_SESSION, SF_NOTIFY_AUTH_COMPLETE, SF_NOTIFY_SEND_RESPONSE,
                     SF_NOTIFY_READ_RAW_DATA, SF_NOTIFY_ACCESS_DENIED}) {
    FakeFilterContext fake;
    EXPECT_EQ(filter().HttpFilterProc(fake.pfc(), type, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(fake.Response(), "");
    EXPECT_TRUE(fake.variable_reads.empty());
  }
}

TEST_F(PagesTest, HeaderHookReplacesAcceptEncoding) {
  FakeFilterContext fake;
  // Header names carry their trailing colon, as ISAPI header calls expect.
  fake.request_headers["Accept-Encoding:"] = "gzip, deflate";
  EXPECT_EQ(filter().HttpFilterProc(fake.pfc(), SF_NOTIFY_PREPROC_HEADERS, fake.preproc_headers()),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(fake.request_headers["Accept-Encoding:"], kAcceptEncodingToken);
  // The token must equal none of these codings, the wildcard included, so a server has no
  // compressed coding to choose from it.
  for (const char* coding : {"gzip", "deflate", "compress", "identity", "br", "zstd", "*"}) {
    EXPECT_STRNE(kAcceptEncodingToken, coding);
  }
}

}  // namespace
}  // namespace varnguard::testing
