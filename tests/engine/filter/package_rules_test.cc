// The rules the package ships, loaded as an installed engine loads them:
// attacks they are meant to stop are stopped, ordinary requests pass.
#include <gmock/gmock.h>

#include "tests/engine/filter/filter_fixture.h"

namespace varnguard::testing {
namespace {

// Loads the rule files the package ships, not files written by each test, so every case checks the
// rules as they are delivered.
class PackageRulesTest : public FilterTest {
 protected:
  PackageRulesTest() {
    // The iteration is not recursive, so only files directly in the package folder are copied;
    // copy_file with default options throws if a file of that name already sits in the fixture
    // root.
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root_.path() / entry.path().filename());
    }
    // The copies must be in place before StartFilter, because the engine reads its configuration
    // and lists when it starts.
    StartFilter();
  }
};

// No event with either prefix means neither the configuration file nor any list file reported a
// read error while loading.
TEST_F(PackageRulesTest, LoadWithoutErrorsAndDefaults) {
  EXPECT_TRUE(env_.EventsStartingWith("Varnguard - ReadConfigFile() Err").empty());
  EXPECT_TRUE(env_.EventsStartingWith("Varnguard - vgdReadTxtFile() Err").empty());
  EXPECT_EQ(engine().settings().urllen, 1024);
  EXPECT_EQ(engine().settings().password, "");
  EXPECT_THAT(engine().lists().arrScriptName, ::testing::Contains(".php"));
  // A keyword outside ASCII must survive loading byte for byte, neither dropped nor re-encoded.
  EXPECT_THAT(engine().lists().arrGetKeyc, ::testing::Contains("\xB6\xC4\xB2\xA9"));  // GBK
}

TEST_F(PackageRulesTest, StopAttacksAndPassOrdinaryRequests) {
  // The ordinary cases hold words such as select and union that the attack rules look for, so a
  // rule that fires on single words, not on attack patterns, fails here.
  const struct {
    const char* name;
    TestRequest request;
    bool blocked;
  } cases[] = {
      {"union select",
       {.path = "/news.asp", .query = "id=1%20UNION%20SELECT%20name,pass%20FROM%20users"},
       true},
      {"classic or 1=1", {.path = "/login.php", .query = "user=admin'%20or%201=1--"}, true},
      {"quoted tautology", {.path = "/login.php", .query = "u='or'1'='1"}, true},
      {"script in the query", {.path = "/search.php", .query = "q=%3Cscript%3Ealert(1)"}, true},
      {"path traversal", {.path = "/view.php", .query = "file=../../etc/passwd"}, true},
      {"database file", {.path = "/data/site.mdb"}, true},
      {"backup file", {.path = "/index.php.bak"}, true},
      {"git folder", {.path = "/.git/config"}, true},
      {"PUT method", {.method = "PUT", .path = "/upload.php"}, true},
      {"home page", {.path = "/index.html"}, false},
      {"news article", {.path = "/news.asp", .query = "id=42&page=2"}, false},
      {"search words",
       {.path = "/search.php", .query = "q=select+the+best+union+jack+flag"},
       false},
      {"form post", {.method = "POST", .path = "/guestbook.asp"}, false},
      {"picture", {.path = "/img/logo.png"}, false},
  };
  // SCOPED_TRACE attaches the case name to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterContext fake;
    // SF_STATUS_REQ_FINISHED means the filter answered the request itself;
    // SF_STATUS_REQ_NEXT_NOTIFICATION lets it go on to the server.
    EXPECT_EQ(UrlMap(c.request, &fake), c.blocked
                                            ? static_cast<DWORD>(SF_STATUS_REQ_FINISHED)
                                            : static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  }
}

}  // namespace
}  // namespace varnguard::testing
