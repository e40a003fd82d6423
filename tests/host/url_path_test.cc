/*
 * Runs host path helpers against fixed cases: percent-decoding with dot-segment normalisation, and
 * splitting a request target into path and query, joining it to a document root and taking its
 * extension. Each case names its input and the expected status or result.
 */
#include "host/url_path.h"

#include <gtest/gtest.h>

namespace varnguard::host {
namespace {

// Escapes are decoded before dot segments are resolved, so "%2e%2E" acts as ".." and "%2f" as "/":
// "/a/%2e%2E/c" becomes "/c", and an escaped NUL is refused.
TEST(UrlPathTest, DecodesAndNormalisesOrRefuses) {
  const struct {
    const char* raw;
    PathStatus status;
    const char* normal;
  } cases[] = {
      {"/", PathStatus::kOk, "/"},
      {"/a%20b.html", PathStatus::kOk, "/a b.html"},
      {"//a///b/", PathStatus::kOk, "/a/b/"},
      {"/a/./b/../c", PathStatus::kOk, "/a/c"},
      {"/a/b/..", PathStatus::kOk, "/a/"},
      {"/a/%2e%2E/c", PathStatus::kOk, "/c"},
      {"/a%2fb", PathStatus::kOk, "/a/b"},
      {"/..", PathStatus::kOutsideRoot, ""},
      {"/a/../../b", PathStatus::kOutsideRoot, ""},
      {"/%2e%2e/etc", PathStatus::kOutsideRoot, ""},
      {"/a/%2e%2e%2f%2e%2e%2fetc", PathStatus::kOutsideRoot, ""},
      {"/%zz", PathStatus::kBadEscape, ""},
      {"/%4", PathStatus::kBadEscape, ""},
      {"/a%00.html", PathStatus::kBadEscape, ""},
      {"/%41%42", PathStatus::kOk, "/AB"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeAndNormalizePath(c.raw, &out), c.status) << c.raw;
    // The output is checked only on success; refused cases leave their expected text empty.
    if (c.status == PathStatus::kOk) {
      EXPECT_EQ(out, c.normal) << c.raw;
    }
  }
}

TEST(UrlPathTest, SplitsTargetsAndJoinsPhysicalPaths) {
  std::string_view path, query;
  ASSERT_EQ(SplitTarget("/a/b.php?x=%41&y", &path, &query), PathStatus::kOk);
  EXPECT_EQ(path, "/a/b.php");
  EXPECT_EQ(query, "x=%41&y");
  // An absolute-form target loses its scheme and authority, keeping the path "/p".
  ASSERT_EQ(SplitTarget("http://host:81/p?q", &path, &query), PathStatus::kOk);
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(SplitTarget("*", &path, &query), PathStatus::kBadTarget);
  EXPECT_EQ(PhysicalPath("/srv/www", "/a b.html"), "/srv/www/a b.html");
  EXPECT_EQ(PhysicalPath("/", "/etc/x"), "/etc/x");
  // The extension is taken from the last segment only and lowercased, so "dir.old" is ignored.
  EXPECT_EQ(PathExtension("/dir.old/Page.PHP"), ".php");
  EXPECT_EQ(PathExtension("/dir.old/page"), "");
}

}  // namespace
}  // namespace varnguard::host
