// vgdhost with the real engine on install roots it cannot use: the engine
// refuses to load and vgdhost refuses to start, naming the root and the
// cause; what the engine could not read is shown; `vgdhost -t` reports and
// writes nothing.
#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class EngineInstallRootTest : public ::testing::Test {
 protected:
  EngineInstallRootTest() {
    std::filesystem::create_directories(root() / "log");
    for (const auto& entry : std::filesystem::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
      std::filesystem::copy_file(entry.path(), root() / entry.path().filename());
    }
  }

  std::filesystem::path root() const { return dir_ / "root"; }

  std::map<std::string, std::string> Env(const std::filesystem::path& root) const {
    return {{"VARNGUARD_HOME", root.string()},
            {"VARNGUARD_EVENTLOG", (dir_ / "events.jsonl").string()}};
  }

  // The quick start with the engine in front of the upstream.
  std::vector<std::string> QuickStart() const {
    return {"--listen", "127.0.0.1:0", "--upstream", upstream_.url(),
            "--engine", VARNGUARD_SO,  "--threads",  "1"};
  }
  RunResult Check(const std::filesystem::path& root) {
    std::vector<std::string> args = QuickStart();
    args.insert(args.begin(), "-t");
    return RunVgdhost(args, Env(root));
  }
  RunResult Serve(const std::filesystem::path& root) {
    std::vector<std::string> args = QuickStart();
    args.emplace_back("--control");
    args.push_back((dir_ / "control").string());
    return RunVgdhost(args, Env(root));
  }

  // Every file under the root with its size and time of change.
  std::set<std::string> Snapshot() const {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      struct stat st;
      ::stat(entry.path().c_str(), &st);
      files.insert(entry.path().string() + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    return files;
  }

  TempDir dir_;
  Upstream upstream_;
};

TEST_F(EngineInstallRootTest, AnInstallRootTheEngineCannotUseStopsCheckAndStart) {
  const struct {
    const char* name;
    std::filesystem::path root;
    std::function<void()> prepare;
    std::string cause;
  } cases[] = {
      {"missing root", dir_ / "nowhere", [] {},
       "the install root " + (dir_ / "nowhere").string() + " does not exist"},
      {"root is a file", dir_ / "file", [this] { WriteFile(dir_ / "file", "x"); },
       "the install root " + (dir_ / "file").string() + " is not a folder"},
      {"unreadable settings", root(),
       [this] {
         std::filesystem::remove(root() / "Varnguard.ini");
         std::filesystem::create_directory(root() / "Varnguard.ini");
       },
       (root() / "Varnguard.ini").string() + " cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const RunResult check = Check(c.root);
    EXPECT_EQ(check.exit_code, 1) << check.output;
    EXPECT_THAT(check.output, HasSubstr("GetFilterVersion of " + std::string(VARNGUARD_SO) +
                                        " failed: " + c.cause));
    EXPECT_THAT(check.output, Not(HasSubstr("configuration ok")));
    const RunResult serve = Serve(c.root);
    EXPECT_EQ(serve.exit_code, 1) << serve.output;
    EXPECT_THAT(serve.output, HasSubstr(c.cause));
    EXPECT_THAT(serve.output, Not(HasSubstr("ready")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  }
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(EngineInstallRootTest, TheCheckNamesWhatTheEngineCouldNotReadAndWritesNothing) {
  // A whole root: configuration ok, and not one file written or changed.
  std::set<std::string> before = Snapshot();
  const RunResult good = Check(root());
  EXPECT_EQ(good.exit_code, 0) << good.output;
  EXPECT_THAT(good.output, HasSubstr("configuration ok (1 site(s), 1 filter(s), 1 extension(s))"));
  EXPECT_EQ(Snapshot(), before);

  // A rule list gone: the check fails and names it; nothing is written.
  std::filesystem::remove(root() / "keysql.txt");
  before = Snapshot();
  const RunResult missing = Check(root());
  EXPECT_EQ(missing.exit_code, 1) << missing.output;
  EXPECT_THAT(missing.output,
              HasSubstr(std::string(VARNGUARD_SO) + ": " + (root() / "keysql.txt").string() +
                        " cannot be read (missing): its list is empty"));
  EXPECT_THAT(missing.output, HasSubstr("1 problem(s) in what the libraries read"));
  EXPECT_EQ(Snapshot(), before);

  // The server still starts without it (the other checks work), and says so.
  VgdhostProcess host;
  ASSERT_TRUE(host.Start(QuickStart(), dir_.path(), Env(root()))) << host.output();
  EXPECT_THAT(host.output(), HasSubstr("vgdhost: warning: " + std::string(VARNGUARD_SO) + ": " +
                                       (root() / "keysql.txt").string() + " cannot be read"));
  HttpClient client(host.port());
  const auto page = client.Request("GET", "/index.asp?id=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(host.Terminate(), 0);
}

}  // namespace
}  // namespace varnguard::testing
