/*
 * Tests the curl-backed UrlFetcher against a local HTTP test server. FetchToFile must either
 * replace the target with a complete 2xx body or leave the old file as it was, and must leave
 * nothing else in the target's folder. Most cases start from a fresh TempDir with "old" written to
 * rules.txt, then check the return value, the file's content and, through OtherNames, that no
 * stray file remains. The cases cover redirects, error statuses, truncated bodies, size and speed
 * bounds, deadlines, cancellation, unreachable servers, file modes and symbolic links.
 */
#include "platform/url_fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

using testing::HttpTestServer;

// Names in `dir` other than `keep`: a leftover temporary file shows here.
std::vector<std::string> OtherNames(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only the final path component is compared, so a leftover file or folder of any other name is
    // reported.
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::filesystem::path& path) {
  // The struct is zero-initialised, so a stat that fails yields mode 0, which no expected mode
  // here equals.
  struct stat st{};
  stat(path.c_str(), &st);
  // The mask keeps the permission and special bits and drops the file-type bits, so the result
  // compares directly with values such as 0644.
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
  server.Set("/moved-absolute",
             HttpTestServer::Response::Redirect("http://" + server.host() + "/new?x=1"));
  server.Set("/noheader", HttpTestServer::Response::Status(204, ""));

  const struct {
    const char* path;
    bool ok;
    const char* content;  // of the target afterwards
  } cases[] = {
      {"/new", true, "new content\r\n"},
      {"/empty", true, ""},                 // an empty file that the server has
      {"/noheader", true, ""},              // 2xx without a body
      {"/moved", true, "new content\r\n"},  // redirects on the same server are followed
      {"/moved-absolute", true, "new content\r\n"},
      {"/missing", false, "old"},  // 404 page never becomes the file
      {"/error", false, "old"},    // 500 page neither
      {"/cut", false, "old"},      // body shorter than announced
  };
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempDir dir;
    testing::WriteFile(dir / "rules.txt", "old");
    // A query string is added to every requested path. RequestsFor("/new") still counts the
    // redirect to "/new?x=1", so the server matches and counts by path alone.
    EXPECT_EQ(fetcher->FetchToFile("http://" + server.host() + c.path + "?123", dir / "rules.txt"),
              c.ok);
    EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), c.content);
    EXPECT_TRUE(OtherNames(dir.path(), "rules.txt").empty());
  }
  EXPECT_EQ(server.RequestsFor("/new"), 3);  // once directly, twice redirected
}

// The bounds of a fetch: each case fails, keeps the old file and leaves no
// temporary file; bodies within the bounds still arrive.
TEST(UrlFetcherTest, SlowLargeOrMisdirectedAnswersFailAndLeaveTheTargetAsItWas) {
  HttpTestServer server;
  HttpTestServer other;  // another service on the same machine
  other.Set("/secret", "the other service's answer");
  // The body is exactly max_bytes long, so "/at-limit" must pass and the one-byte-longer
  // "/over-limit" must fail. This places the bound at inclusive 1000 bytes.
  const std::string limit(1000, 'a');
  server.Set("/at-limit", limit);
  server.Set("/over-limit", limit + "b");
  // This body is 1001 bytes but is not announced in advance, so it shows the limit is enforced on
  // the bytes actually received.
  server.Set("/over-limit-unannounced", HttpTestServer::Response::Unannounced(limit + "b"));
  server.Set("/unannounced", HttpTestServer::Response::Unannounced("short"));
  // 2 bytes every half second: far below 100 bytes a second.
  server.Set("/trickle", HttpTestServer::Response::Trickled(std::string(200, 't'), 2, 500));
  server.Set("/to-other", HttpTestServer::Response::Redirect("http://" + other.host() + "/secret"));
  // The port is this same server's, but the host is named differently from server.host(). The
  // redirect is expected to fail, so sameness is judged by the name in the URL.
  server.Set("/to-other-name",
             HttpTestServer::Response::Redirect(
                 "http://localhost:" + std::to_string(server.port()) + "/at-limit"));
  server.Set("/to-file", HttpTestServer::Response::Redirect("file:///etc/passwd"));
  server.Set("/loop", HttpTestServer::Response::Redirect("/loop"));

  // With these settings a transfer slower than 100 bytes a second for a whole second is abandoned.
  // "/trickle" delivers 4 bytes a second and so must fail.
  CurlFetchOptions options;
  options.low_speed_bytes = 100;
  options.low_speed_seconds = 1;
  options.max_bytes = 1000;
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher(options);
  const struct {
    const char* path;
    bool ok;
    const char* content;  // of the target afterwards
  } cases[] = {
      {"/at-limit", true, limit.c_str()},
      {"/unannounced", true, "short"},
      {"/over-limit", false, "old"},
      {"/over-limit-unannounced", false, "old"},
      {"/trickle", false, "old"},
      {"/to-other", false, "old"},
      {"/to-other-name", false, "old"},
      {"/to-file", false, "old"},
      {"/loop", false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempDir dir;
    testing::WriteFile(dir / "rules.txt", "old");
    EXPECT_EQ(fetcher->FetchToFile("http://" + server.host() + c.path, dir / "rules.txt"), c.ok);
    EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), c.content);
    EXPECT_TRUE(OtherNames(dir.path(), "rules.txt").empty());
  }
  // The redirect to the other service is refused before any request reaches it. Refusing only
  // after fetching would still have sent a request there.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(server.RequestsFor("/loop"), 1 + 5);  // the first and five redirects
}

TEST(UrlFetcherTest, DeadlineEndsAFetchThatKeepsGoing) {
  HttpTestServer server;
  // 100 bytes every 100 ms: fast enough for the low-speed limit, 20 s in all.
  server.Set("/slow", HttpTestServer::Response::Trickled(std::string(20000, 's'), 100, 100));
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  testing::WriteFile(dir / "rules.txt", "old");
  const UrlFetcher::Clock::time_point start = UrlFetcher::Clock::now();
  // The deadline is 500 ms after start, while the full body needs about 20 s. The fetch must
  // therefore be cut off in mid-transfer by the deadline and not by the low-speed limit.
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/slow", dir / "rules.txt",
                                    start + std::chrono::milliseconds(500)));
  EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), "old");
  EXPECT_TRUE(OtherNames(dir.path(), "rules.txt").empty());
  // A fetch whose deadline has passed asks nothing.
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/x", dir / "rules.txt", start));
  EXPECT_EQ(server.RequestsFor("/x"), 0);
  EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), "old");
}

TEST(UrlFetcherTest, CancelCutsAFetchShortAndFailsLaterOnes) {
  HttpTestServer server;
  server.Set("/slow", HttpTestServer::Response::Trickled(std::string(20000, 's'), 100, 100));
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  testing::WriteFile(dir / "rules.txt", "old");
  // The thread polls every 10 ms, for at most about 10 s, until the slow request has reached the
  // server. This way Cancel arrives while the transfer is running rather than before it begins.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && server.RequestsFor("/slow") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fetcher->Cancel();
  });
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/slow", dir / "rules.txt"));
  canceller.join();
  EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), "old");
  EXPECT_TRUE(OtherNames(dir.path(), "rules.txt").empty());
  // Cancellation persists on this fetcher: the next fetch fails without sending any request.
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/x", dir / "rules.txt"));
  EXPECT_EQ(server.RequestsFor("/x"), 0);
}

TEST(UrlFetcherTest, UnreachableServerOrMissingFolderFailsAndLeavesNothing) {
  testing::ClosedPort closed;
  HttpTestServer server;
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  // Nothing answers at closed.port(), so the fetch fails and creates no target file.
  EXPECT_FALSE(fetcher->FetchToFile("http://127.0.0.1:" + std::to_string(closed.port()) + "/x",
                                    dir / "a.txt"));
  // The target's parent folder does not exist. The fetch must fail without creating that folder or
  // any file.
  EXPECT_FALSE(fetcher->FetchToFile("http://" + server.host() + "/x", dir / "no" / "a.txt"));
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere / "local.txt", "local");
  EXPECT_FALSE(fetcher->FetchToFile("file://" + (elsewhere / "local.txt").string(), dir / "a.txt"));
  // All three failures together left dir empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UrlFetcherTest, NewFileIsWorldReadableAndAReplacedOneKeepsItsModeButNeverExecute) {
  HttpTestServer server;
  server.Set("/x", "body");
  const std::unique_ptr<UrlFetcher> fetcher = NewCurlUrlFetcher();
  testing::TempDir dir;
  const std::string url = "http://" + server.host() + "/x";

  // A file that did not exist before is created with mode 0644.
  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "new.txt"));
  EXPECT_EQ(ModeOf(dir / "new.txt"), 0644u);

  testing::WriteFile(dir / "private.txt", "old");
  chmod((dir / "private.txt").c_str(), 0600);
  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "private.txt"));
  // An existing file keeps its restrictive mode 0600 after being replaced.
  EXPECT_EQ(ModeOf(dir / "private.txt"), 0600u);

  testing::WriteFile(dir / "tool", "old");
  chmod((dir / "tool").c_str(), 0755);
  ASSERT_TRUE(fetcher->FetchToFile(url, dir / "tool"));
  // The execute bits are removed, so 0755 becomes 0644. The read and write bits are kept as they
  // were.
  EXPECT_EQ(ModeOf(dir / "tool"), 0644u);
}

TEST(UrlFetcherTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  HttpTestServer server;
  server.Set("/x", "body");
  testing::TempDir dir;
  testing::WriteFile(dir / "outside.txt", "keep");
  // rules.txt is a symbolic link to outside.txt. After the fetch, rules.txt must be a regular file
  // holding the body, and outside.txt must still read "keep". The link itself is replaced, not
  // written through.
  std::filesystem::create_symlink(dir / "outside.txt", dir / "rules.txt");
  ASSERT_TRUE(
      NewCurlUrlFetcher()->FetchToFile("http://" + server.host() + "/x", dir / "rules.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "rules.txt"));
  EXPECT_EQ(testing::ReadFile(dir / "rules.txt"), "body");
  EXPECT_EQ(testing::ReadFile(dir / "outside.txt"), "keep");
}

}  // namespace
}  // namespace varnguard::platform
