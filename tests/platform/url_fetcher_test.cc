#include "platform/url_fetcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

using testing::HttpTestServer;

// Names in `dir` other than `keep`: a leftover temporary file shows here.
std::vector<std::string> OtherNames(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every fetch either puts the whole body in place or leaves the old file as
// it was, and never leaves a temporary file behind.
TEST(UrlFetcherTest, ReplacesTheTargetOnlyWithTheWholeBodyOfA2xxAnswer) {
  HttpTestServer server;
  server.Set("/new", "new content\r\n");
  server.Set("/empty", "");
  server.Set("/error", HttpTestServer::Response::Status(500, "<html>Internal error</html>"));
  server.Set("/cut", HttpTestServer::Response::Truncated("half of it"));
  server.Set("/moved", HttpTestServer::Response::Redirect("/new"));
  server.Set("/noheader", HttpTestServer::Response::Status(204, ""));

  const struct {
    const char* path;
    bool ok;
    const char* content;  // of the target afterwards
  } cases[] = {
      {"/new", true, "new content\r\n"},
      {"/empty", true, ""},                 // an empty file that the server has
      {"/noheader", true, ""},              // 2xx without a body
      {"/moved", true, "new content\r\n"},  // redirects are followed
      {"/missing", false, "old"},           // 404 page never becomes the file
      {"/error", false, "old"},             // 500 page neither
      {"/cut", false, "old"},               // body shorter than announced
  };
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempDir dir;
    testing::WriteFile(dir / "rules.txt", "old");
    EXPECT_EQ(fetcher->FetchToFile("http://" + server.host() + c.path + "?123", dir / "rules.txt"),
              c.ok);
    EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), c.content);
    EXPECT_TRUE(OtherNames(dir.path(), "rules.txt").empty());
  }
  EXPECT_EQ(server.RequestsFor("/new"), 2);  // once directly, once redirected
}

TEST(UrlFetcherTest, UnreachableServerOrMissingFolderFailsAndLeavesNothing) {
  testing::ClosedPort closed;
  HttpTestServer server;
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  EXPECT_FALSE(fetcher->FetchToFile("http://127.0.0.1:" + std::to_string(closed.port()) + "/x",
                                    dir / "a.txt"));
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/x", dir / "no" / "a.txt"));
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere / "local.txt", "local");
  EXPECT_FALSE(fetcher->FetchToFile("file://" + (elsewhere / "local.txt").string(), dir / "a.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UrlFetcherTest, NewFileIsWorldReadableAndAReplacedOneKeepsItsModeButNeverExecute) {
  HttpTestServer server;
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  const std::string url = "http://" + server.host() + "/x";

  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "new.txt"));
  EXPECT_EQ(ModeOf(dir / "new.txt"), 0644u);

  testing::WriteFile(dir / "private.txt", "old");
  chmod((dir / "private.txt").c_str(), 0600);
  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "private.txt"));
  EXPECT_EQ(ModeOf(dir / "private.txt"), 0600u);

  testing::WriteFile(dir / "tool", "old");
  chmod((dir / "tool").c_str(), 0755);
  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "tool"));
  EXPECT_EQ(ModeOf(dir / "tool"), 0644u);
}

TEST(UrlFetcherTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  HttpTestServer server;
  server.Set("/x", "body");
  testing::TempDir dir;
  testing::WriteFile(dir / "outside.txt", "keep");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "rules.txt");
  ASSERT_TRUE(
      NewCurlUrlFetcher()->FetchToFile("http://" + server.host() + "/x", dir / "rules.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "rules.txt"));
  EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), "body");
  EXPECT_EQ(testing::ReadFile(dir / "outside.txt"), "keep");
}

}  // namespace
}  // namespace varnguard::platform
