// The download work against a real HTTP server on 127.0.0.1: the file list,
// the files, the replies, the refused entries and the restart.
#include "service/update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "service/service_texts.h"
#include "tests/service/service_fixture.h"
#include "tests/support/http_test_server.h"

namespace varnguard::service {
namespace {

using testing::DownloadMessage;
using testing::HttpTestServer;
using testing::TestClient;
using Outcome = TestClient::Outcome;

// Replies are four fields joined by $$$, with the code last; where no file is named the third
// field is NULL, as in this reply to a finished download and the next one for a list that could
// not be fetched.
constexpr std::string_view kDone = "varnguard$$$download$$$NULL$$$1000";
constexpr std::string_view kListMissing = "varnguard$$$download$$$NULL$$$1121";
// The list comes from a fixed path, while each file's path carries the name parts from the
// command, as FilePath builds it.
const std::string kListPath = "/varnguard/userfiles/def/filelist.txt";

// The name parts p1 and p2 and the entry are joined by underscores, e.g. a.txt gives
// /varnguard/userfiles/p1_p2_a.txt.
std::string FilePath(const std::string& entry) { return "/varnguard/userfiles/p1_p2_" + entry; }

// Only the top level of dir is read, so any extra file left in the root makes the set differ from
// the expected one.
std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class DownloadTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    // Set before StartService so the service fetches from this test's HTTP server.
    update_host_ = http_.host();
    // The recorder appends a line per run to runs.txt; with the reset argument each run shows as
    // "run reset", which the tests count.
    restart_command_ =
        testing::WriteRunRecorder(tools_ / "restart", tools_ / "runs.txt") + " reset";
  }

  // Starts the service, learns the password on `client` and sends a download
  // command with the name parts p1 and p2; returns the reply.
  std::string StartAndDownload(TestClient& client) {
    const std::string password = LearnPassword(client);
    return client.Ask(DownloadMessage("x", "p1", "p2", password));
  }

  // Once a 1000 reply has come, the restart runs while further messages on
  // the connection wait: the answer to a chkhost means it has ended.
  void WaitForRestart(TestClient& client) { LearnPassword(client); }

  // A blank record means the restart never ran.
  std::string Runs() { return testing::ReadFile(tools_ / "runs.txt"); }

  HttpTestServer http_;
  testing::TempDir tools_;  // the restart command and its record, outside the root
};

// The list fetch is tried six times. The old filelist.txt is left as it was, the reply carries
// 1121 and the service closes the connection.
TEST_F(DownloadTest, ListThatCannotBeFetchedAnswers1121AfterSixAttempts) {
  testing::WriteFile(root_ / "filelist.txt", "kept.txt\r\n");
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), kListMissing);
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(http_.RequestsFor(kListPath), 6);
  EXPECT_EQ(testing::ReadFile(root_ / "filelist.txt"),
            "kept.txt\r\n");  // no error page in its place
  // Entries counts service log entries holding this text: one for the whole failed fetch, not one
  // per attempt.
  EXPECT_EQ(Entries("download - get filelist.txt err"), 1);
  EXPECT_EQ(Runs(), "");
}

TEST_F(DownloadTest, UnreachableUpdateServerAnswers1121) {
  // Nothing listens on this port, so each attempt fails to connect rather than getting an error
  // page.
  testing::ClosedPort closed;
  update_host_ = "127.0.0.1:" + std::to_string(closed.port());
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), kListMissing);
  // A failed fetch leaves no list file behind either.
  EXPECT_FALSE(std::filesystem::exists(root_ / "filelist.txt"));
}

// Files are fetched in list order and the first failure ends the run: a.txt is already replaced,
// b.txt is tried six times and c.txt is never asked for.
TEST_F(DownloadTest, SecondOfThreeFilesMissingAnswers1123AndStopsThere) {
  testing::WriteFile(root_ / "a.txt", "old a");
  http_.Set(kListPath, "a.txt\r\nb.txt\r\nc.txt\r\n");
  http_.Set(FilePath("a.txt"), "new a");
  http_.Set(FilePath("c.txt"), "new c");
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), "varnguard$$$download$$$b.txt$$$1123");
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(testing::ReadFile(root_ / "a.txt"), "new a");
  EXPECT_FALSE(std::filesystem::exists(root_ / "b.txt"));  // not even an empty file
  EXPECT_FALSE(std::filesystem::exists(root_ / "c.txt"));
  EXPECT_EQ(http_.RequestsFor(FilePath("b.txt")), 6);
  EXPECT_EQ(http_.RequestsFor(FilePath("c.txt")), 0);
  EXPECT_EQ(Entries("file b.txt download err"), 1);
  EXPECT_EQ(Runs(), "");
  // Only files that were already there or were fetched whole remain in the root.
  EXPECT_EQ(Names(root_.path()), (std::set<std::string>{"PassWord.txt", "a.txt", "filelist.txt"}));
}

TEST_F(DownloadTest, EntriesThatMustNotBeReplacedAreRefusedWith1123) {
  // The ini file and the executable run.sh sit in the root so the loop can check that no entry
  // replaced them.
  testing::WriteFile(root_ / "VarnguardSer.ini",
                     "[VarnguardSer]\r\nrestartcommand=vgdhost reset\r\n");
  testing::WriteFile(root_ / "run.sh", "#!/bin/sh\n");
  chmod((root_ / "run.sh").c_str(), 0755);
  StartService();
  // echo defaults to the entry itself and differs only where the reply has to encode characters.
  const struct {
    std::string entry;
    std::string echo = entry;  // as the reply names it
  } refused[] = {
      {"..\\evil.txt"},
      {"sub/evil.txt"},
      {"c:evil.txt"},
      {"tab\tname.txt", "tab%09name.txt"},
      {std::string("nul\0name.txt", 12), "nul%00name.txt"},
      // A separator in the entry would put a code of its own into the reply.
      {"x$$$1000", "x%24%24%241000"},
      {"x$1000$$$%", "x%241000%24%24%24%25"},
      {"Varnguard.so"},
      {"VARNGUARDSER"},
      {"vgdhost"},
      {"vgdIIsCmd"},
      {"VarnguardSetup"},
      {"libextra.so"},
      {"libextra.so.1"},
      {"PassWord.txt"},
      {"varnguardser.ini"},
      {"FileList.txt"},
      {"run.sh"},
  };
  // One running service handles every entry; each round uses a new connection and replaces both
  // the list and the served file.
  for (const auto& [entry, echo] : refused) {
    SCOPED_TRACE(echo);
    http_.Set(kListPath, entry + "\r\n");
    // Served under the entry's URL, which the service must never request.
    http_.Set(FilePath(entry), "#!/bin/sh\nrm -rf /\n");
    const std::set<std::string> before = Names(root_.path());
    const std::string password_file = testing::ReadFile(root_ / "PassWord.txt");
    // Counted before the round so the check below sees exactly one new request, the list's.
    const std::size_t requests_before = http_.requests().size();
    TestClient client(port());
    const std::string reply = StartAndDownload(client);
    EXPECT_EQ(reply, "varnguard$$$download$$$" + echo + "$$$1123");
    // Read as the console reads it: four fields, the code in the last.
    const MsgFields fields = SplitMessage(reply);
    EXPECT_EQ(FieldCount(fields), 4u);
    EXPECT_EQ(fields.at(3), "1123");
    EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
    EXPECT_EQ(http_.requests().size(), requests_before + 1);  // the list only
    EXPECT_EQ(Entries("file " + entry + " download err"), 1);
    // filelist.txt is dropped from both sets because the round fetches it anew; PassWord.txt is
    // added because it may appear only during the first round.
    std::set<std::string> after = Names(root_.path());
    after.erase("filelist.txt");
    std::set<std::string> expected = before;
    expected.erase("filelist.txt");
    expected.insert("PassWord.txt");
    EXPECT_EQ(after, expected);
    // Compared only when a password file existed before this round; its text must not change.
    if (!password_file.empty()) {
      EXPECT_EQ(testing::ReadFile(root_ / "PassWord.txt"), password_file);
    }
  }
  // After all rounds the two files placed in the root are unchanged and the restart never ran.
  EXPECT_EQ(testing::ReadFile(root_ / "VarnguardSer.ini"),
            "[VarnguardSer]\r\nrestartcommand=vgdhost reset\r\n");
  EXPECT_EQ(testing::ReadFile(root_ / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Runs(), "");
}

// A list with no usable entry still counts as done: 1000 is sent and the restart runs once per
// command. Lines are stripped first, so "  abc  " has three characters and is dropped.
TEST_F(DownloadTest, EmptyListAnswers1000AndRestartsOnce) {
  const char* lists[] = {"", "\r\n", "a\r\n  abc  \r\n\t\r\n"};  // no line of 4 characters
  StartService();
  std::string expected_runs;
  for (const char* list : lists) {
    SCOPED_TRACE(::testing::PrintToString(std::string(list)));
    http_.Set(kListPath, list);
    TestClient client(port());
    EXPECT_EQ(StartAndDownload(client), kDone);
    // Reading runs.txt before this would race the restart, which runs after the reply.
    WaitForRestart(client);
    expected_runs += "run reset\n";
    EXPECT_EQ(Runs(), expected_runs);
  }
  // One completion entry per restart, three in all.
  EXPECT_EQ(Entries(std::string(texts::kRestartDone)), 3);
}

// Entries are trimmed of spaces, tabs and CR, and abc is dropped for having three characters.
// blockip.txt overwrites the existing BlockIp.txt, which keeps that file's name.
TEST_F(DownloadTest, EveryListedFileIsFetchedWithOneQueryAndReplacesItsFileInAnyCase) {
  testing::WriteFile(root_ / "BlockIp.txt", "old");
  http_.Set(kListPath, "  a.txt \t\r\nblockip.txt\r\nabc\r\nabcd\n");
  http_.Set(FilePath("a.txt"), "new a");
  http_.Set(FilePath("blockip.txt"), "10.0.0.*");
  http_.Set(FilePath("abcd"), "four");
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), kDone);
  WaitForRestart(client);
  EXPECT_EQ(Runs(), "run reset\n");

  EXPECT_EQ(testing::ReadFile(root_ / "a.txt"), "new a");
  EXPECT_EQ(testing::ReadFile(root_ / "BlockIp.txt"), "10.0.0.*");
  EXPECT_EQ(testing::ReadFile(root_ / "abcd"), "four");
  EXPECT_EQ(Names(root_.path()), (std::set<std::string>{"BlockIp.txt", "PassWord.txt", "a.txt",
                                                        "abcd", "filelist.txt"}));

  const std::vector<std::string> requests = http_.requests();
  // One request for the list plus one per kept entry.
  ASSERT_EQ(requests.size(), 4u);
  // The query is the text after '?': 3 to 15 digits, the same on every request of one command.
  const std::string query = requests[0].substr(requests[0].find('?') + 1);
  EXPECT_TRUE(query.size() >= 3 && query.size() <= 15 &&
              query.find_first_not_of("0123456789") == std::string::npos)
      << query;
  EXPECT_EQ(requests, (std::vector<std::string>{
                          kListPath + "?" + query, FilePath("a.txt") + "?" + query,
                          FilePath("blockip.txt") + "?" + query, FilePath("abcd") + "?" + query}));

  // The connection stays open: a command in the same second carries the same
  // query, one a second later another.
  const std::string password = passwords_->Current();
  EXPECT_EQ(client.Ask(DownloadMessage("x", "p1", "p2", password)), kDone);
  WaitForRestart(client);
  // Moving the fake clock on by one second changes the query the next command uses.
  env_.now += 1;
  EXPECT_EQ(client.Ask(DownloadMessage("x", "p1", "p2", password)), kDone);
  WaitForRestart(client);
  const std::vector<std::string> later = http_.requests();
  // Each command made four requests, so later[4] is the second command's list request and later[8]
  // the third's.
  ASSERT_EQ(later.size(), 12u);
  EXPECT_EQ(later[4], kListPath + "?" + query);
  EXPECT_NE(later[8], kListPath + "?" + query);
  EXPECT_EQ(Runs(), "run reset\nrun reset\nrun reset\n");
}

// Name parts are percent-encoded where they would end the segment or start a query or fragment: /
// to %2F, ? to %3F, # to %23 and space to %20, while the dots stay.
TEST_F(DownloadTest, NamePartsStayOnePathSegmentOfTheUrl) {
  http_.Set(kListPath, "a.txt\r\n");
  StartService();
  TestClient client(port());
  const std::string password = LearnPassword(client);
  EXPECT_EQ(client.Ask(DownloadMessage("x", "../site/1?q#", "p 2", password)),
            "varnguard$$$download$$$a.txt$$$1123");
  const std::vector<std::string> requests = http_.requests();
  // One list request plus six attempts at the encoded path, which the server has no file for;
  // hence the reply 1123.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[1].substr(0, requests[1].find('?')),
            "/varnguard/userfiles/..%2Fsite%2F1%3Fq%23_p%202_a.txt");
}

// The restart program does not exist. The 1000 reply has already gone out, the connection stays
// usable, and only the failure is logged.
TEST_F(DownloadTest, RestartThatCannotStartIsLoggedAfterTheReply) {
  restart_command_ = (tools_ / "missing-program").string() + " reset";
  http_.Set(kListPath, "");
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), kDone);
  WaitForRestart(client);  // the connection stays open
  EXPECT_EQ(Entries(std::string(texts::kRestartFailed)), 1);
  EXPECT_EQ(Entries(std::string(texts::kRestartDone)), 0);
}

// Both commands are sent before either is answered; the second command's download and restart wait
// for the first's.
TEST_F(DownloadTest, DownloadsOnTwoConnectionsRunOneAfterTheOther) {
  // Each restart writes "start", pauses and writes "end": restarts of two
  // commands that overlapped would interleave their lines.
  testing::WriteFile(tools_ / "slow-restart",
                     "#!/bin/sh\necho start >> '" + (tools_ / "runs.txt").string() +
                         "'\nsleep 0.2\necho end >> '" + (tools_ / "runs.txt").string() + "'\n");
  chmod((tools_ / "slow-restart").c_str(), 0755);
  // No reset argument this time; the script takes none.
  restart_command_ = (tools_ / "slow-restart").string();
  http_.Set(kListPath, "a.txt\r\n");
  http_.Set(FilePath("a.txt"), "new a");
  StartService();
  TestClient first(port());
  TestClient second(port());
  const std::string password = LearnPassword(first);
  LearnPassword(second);
  first.Send(DownloadMessage("x", "p1", "p2", password));
  second.Send(DownloadMessage("x", "p1", "p2", password));
  EXPECT_EQ(first.Receive().bytes, kDone);
  EXPECT_EQ(second.Receive().bytes, kDone);
  WaitForRestart(first);
  WaitForRestart(second);
  // Each restart wrote both of its lines before the next one began.
  EXPECT_EQ(Runs(), "start\nend\nstart\nend\n");
}

TEST_F(DownloadTest, DownloadThatOutrunsItsTimeLimitAnswers1123AndKeepsTheOldFile) {
  // The file trickles fast enough for the low-speed limit but would take 20 s.
  download_time_limit_ = std::chrono::milliseconds(800);
  testing::WriteFile(root_ / "a.txt", "old a");
  http_.Set(kListPath, "a.txt\r\n");
  http_.Set(FilePath("a.txt"),
            HttpTestServer::Response::Trickled(std::string(20000, 'a'), 100, 100));
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), "varnguard$$$download$$$a.txt$$$1123");
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(testing::ReadFile(root_ / "a.txt"), "old a");
  // Past the time limit no further attempt is made.
  EXPECT_EQ(http_.RequestsFor(FilePath("a.txt")), 1);
  EXPECT_EQ(Names(root_.path()), (std::set<std::string>{"PassWord.txt", "a.txt", "filelist.txt"}));
  EXPECT_EQ(Runs(), "");
}

// A fetcher capped at 1000 bytes replaces the default one. The 5000-byte bodies exceed it, and the
// redirects point at a second local server, which must never be asked.
TEST_F(DownloadTest, ListOrFileTooLargeOrRedirectedElsewhereIsNotWritten) {
  platform::CurlFetchOptions options;
  options.max_bytes = 1000;
  fetcher_ = platform::NewCurlUrlFetcher(options);
  HttpTestServer other;  // another local service
  other.Set("/status", "the other service's answer");
  testing::WriteFile(root_ / "filelist.txt", "old list");
  testing::WriteFile(root_ / "a.txt", "old a");
  StartService();
  const struct {
    const char* name;
    HttpTestServer::Response list;
    HttpTestServer::Response file;
    std::string reply;
  } cases[] = {
      {"list too large", HttpTestServer::Response::Unannounced(std::string(5000, 'l')),
       HttpTestServer::Response::Status(200, "new a"), std::string(kListMissing)},
      {"list redirected elsewhere",
       HttpTestServer::Response::Redirect("http://" + other.host() + "/status"),
       HttpTestServer::Response::Status(200, "new a"), std::string(kListMissing)},
      {"file too large", HttpTestServer::Response::Status(200, "a.txt\r\n"),
       HttpTestServer::Response::Status(200, std::string(5000, 'a')),
       "varnguard$$$download$$$a.txt$$$1123"},
      {"file redirected elsewhere", HttpTestServer::Response::Status(200, "a.txt\r\n"),
       HttpTestServer::Response::Redirect("http://" + other.host() + "/status"),
       "varnguard$$$download$$$a.txt$$$1123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Set(kListPath, c.list);
    http_.Set(FilePath("a.txt"), c.file);
    TestClient client(port());
    EXPECT_EQ(StartAndDownload(client), c.reply);
    EXPECT_EQ(testing::ReadFile(root_ / "a.txt"), "old a");
    const std::string list = testing::ReadFile(root_ / "filelist.txt");
    // The list cases keep the old list and the file cases write the new one, which then stays for
    // the later cases.
    EXPECT_TRUE(list == "old list" || list == "a.txt\r\n") << list;
    EXPECT_EQ(Names(root_.path()),
              (std::set<std::string>{"PassWord.txt", "a.txt", "filelist.txt"}));
  }
  // No redirect was followed.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(Runs(), "");
}

// Cancel arrives while b.txt trickles. a.txt, finished earlier, stays replaced, while b.txt keeps
// its old text and is not tried again.
TEST_F(DownloadTest, CancelCutsARunningDownloadShortAndTheOldFilesStay) {
  testing::WriteFile(root_ / "a.txt", "old a");
  testing::WriteFile(root_ / "b.txt", "old b");
  http_.Set(kListPath, "a.txt\r\nb.txt\r\n");
  http_.Set(FilePath("a.txt"), "new a");
  http_.Set(FilePath("b.txt"),
            HttpTestServer::Response::Trickled(std::string(20000, 'b'), 100, 100));
  StartService();
  TestClient client(port());
  const std::string password = LearnPassword(client);
  client.Send(DownloadMessage("x", "p1", "p2", password));
  // Waits up to about ten seconds, in 10 ms steps, for the b.txt request to begin.
  for (int i = 0; i < 1000 && http_.RequestsFor(FilePath("b.txt")) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  downloader_->Cancel();
  EXPECT_EQ(client.Receive().bytes, "varnguard$$$download$$$b.txt$$$1123");
  EXPECT_EQ(testing::ReadFile(root_ / "a.txt"), "new a");  // fetched whole before
  EXPECT_EQ(testing::ReadFile(root_ / "b.txt"), "old b");
  EXPECT_EQ(http_.RequestsFor(FilePath("b.txt")), 1);
  EXPECT_EQ(Names(root_.path()),
            (std::set<std::string>{"PassWord.txt", "a.txt", "b.txt", "filelist.txt"}));
  EXPECT_EQ(Runs(), "");
}

// A fetcher that reports success and writes nothing: the list it "fetched"
// is not there to open.
class HollowFetcher final : public platform::UrlFetcher {
 public:
  // Returns true at once and ignores the deadline, so the list is reported fetched but is never
  // written.
  bool FetchToFile(const std::string&, const std::filesystem::path&, Clock::time_point) override {
    return true;
  }
  void Cancel() override {}
};

// The fetch is logged as ok, then opening the missing list fails; the reply carries 1122 and the
// connection is closed.
TEST_F(DownloadTest, ListThatCannotBeOpenedAnswers1122) {
  fetcher_ = std::make_unique<HollowFetcher>();
  StartService();
  TestClient client(port());
  EXPECT_EQ(StartAndDownload(client), "varnguard$$$download$$$NULL$$$1122");
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(Entries("download - get filelist.txt ok"), 1);
  EXPECT_EQ(Entries("download - open filelist.txt err"), 1);
}

// Lines end at LF and have CR, spaces and tabs stripped from both ends. Only lines of four or more
// characters are kept, the last one even without a newline, and empty input gives no entries.
TEST(FileListTest, EntriesAreStrippedLinesOfAtLeastFourCharacters) {
  EXPECT_EQ(ParseFileList(" a.txt \r\n\tkeysql.txt\t\r\nabc\nabcd\n\n\r\n  x  \nlast.txt"),
            (std::vector<std::string>{"a.txt", "keysql.txt", "abcd", "last.txt"}));
  EXPECT_EQ(ParseFileList(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnguard::service
