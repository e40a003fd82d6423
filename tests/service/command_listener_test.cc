// The management protocol over real sockets: chkhost, the download digest,
// malformed messages, the password file, and the listener's bounds.
#include "service/command_listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "tests/service/service_fixture.h"

namespace varnguard::service {
namespace {

using testing::ChkhostMessage;
using testing::DownloadMessage;
using testing::PasswordOf;
using testing::TestClient;
using Outcome = TestClient::Outcome;

constexpr std::string_view kAccepted = "varnguard$$$chkhost$$$NULL$$$1000$$$";
constexpr std::string_view kChkhostRefused = "varnguard$$$chkhost$$$NULL$$$1100";
constexpr std::string_view kDownloadRefused = "varnguard$$$download$$$NULL$$$1120";

class ProtocolTest : public testing::ServiceFixture {
 protected:
  void SetUp() override { StartService(); }

  mode_t PasswordFileMode() {
    struct stat st{};
    stat((root_ / "PassWord.txt").c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ProtocolTest, ChkhostMessagesAndTheirAnswers) {
  const std::string key = console_key_;
  const std::string good = Md5Hex("varnguard$$$chkhost$$$a$$$b" + key);
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  enum Expect { kAccept, kRefuse, kCloseSilently };
  const struct {
    const char* name;
    std::string message;
    Expect expect;
    std::string echo = "ab";  // the two arguments as the reply joins them
  } cases[] = {
      {"with the console key", "varnguard$$$chkhost$$$a$$$b$$$" + good, kAccept},
      {"digest without the key",
       "varnguard$$$chkhost$$$a$$$b$$$" + Md5Hex("varnguard$$$chkhost$$$a$$$b"), kRefuse},
      {"capital hex digits", "varnguard$$$chkhost$$$a$$$b$$$" + upper, kAccept},
      {"single $ separators", "varnguard$chkhost$a$b$" + good, kAccept},
      {"long runs and $ at both ends", "$$varnguard$$$$$$chkhost$$$$$a$b$$$$" + good + "$$$$",
       kAccept},
      {"!!! as the first argument", ChkhostMessage("", "b", key), kAccept, "b"},
      {"!!! hashed as text instead of empty",
       "varnguard$$$chkhost$$$!!!$$$b$$$" + Md5Hex("varnguard$$$chkhost$$$!!!$$$b" + key), kRefuse},
      {"line end after the digest", "varnguard$$$chkhost$$$a$$$b$$$" + good + "\r\n", kRefuse},
      {"zero byte ends the message",
       "varnguard$$$chkhost$$$a$$$b$$$" + good + std::string(1, '\0') + "$$$junk", kAccept},
      {"digest one digit short", "varnguard$$$chkhost$$$a$$$b$$$" + good.substr(1), kRefuse},
      {"no digest (4 fields)", "varnguard$$$chkhost$$$a$$$b", kRefuse},
      {"too short (3 fields)", "varnguard$$$chkhost$$$a", kCloseSilently},
      {"too short (2 fields)", "varnguard$$$chkhost", kCloseSilently},
      {"foreign tag", "VARNGUARD$$$chkhost$$$a$$$b$$$" + good, kCloseSilently},
      {"no fields at all", "$$$", kCloseSilently},
      // A message that does no work holds no connection open.
      {"tag only", "varnguard", kCloseSilently},
      {"unknown command", "varnguard$$$chkhostx$$$a$$$b$$$" + good, kCloseSilently},
      {"command in capitals", "varnguard$$$CHKHOST$$$a$$$b$$$" + good, kCloseSilently},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events_before = env_.events().size();
    const int refusals_before = Entries("chkhost - MD5 ERR");
    TestClient client(port());
    client.Send(c.message);
    switch (c.expect) {
      case kAccept: {
        const TestClient::Received received = client.Receive();
        ASSERT_EQ(received.outcome, Outcome::kReply);
        EXPECT_EQ(received.bytes, std::string(kAccepted) + c.echo + "$$$" + passwords_->Current());
        // The connection stays open for the next command.
        EXPECT_EQ(client.Ask(ChkhostMessage("c", "d", key)),
                  std::string(kAccepted) + "cd$$$" + passwords_->Current());
        break;
      }
      case kRefuse:
        EXPECT_EQ(client.Receive().bytes, kChkhostRefused);
        EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
        EXPECT_EQ(Entries("chkhost - MD5 ERR"), refusals_before + 1);
        break;
      case kCloseSilently:
        EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
        EXPECT_EQ(env_.events().size(), events_before);
        break;
    }
  }
}

TEST_F(ProtocolTest, FirstAcceptedChkhostMakesThePasswordFileOwnerOnlyAndLaterOnesReadIt) {
  EXPECT_FALSE(std::filesystem::exists(root_ / "PassWord.txt"));
  TestClient client(port());
  const std::string password = LearnPassword(client);
  // Six numbers 0..32767 joined: 6 to 30 digits.
  EXPECT_GE(password.size(), 6u);
  EXPECT_LE(password.size(), 30u);
  EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos) << password;
  EXPECT_EQ(testing::ReadFile(root_ / "PassWord.txt"), password);  // no line end
  EXPECT_EQ(PasswordFileMode(), 0600u);

  // The administrator edits the file: the next accepted chkhost reads it
  // (first line only, without its line end).
  testing::WriteFile(root_ / "PassWord.txt", "changed\r\nsecond line\r\n");
  EXPECT_EQ(PasswordOf(client.Ask(ChkhostMessage("a", "b", console_key_))), "changed");
  EXPECT_EQ(passwords_->Current(), "changed");
}

TEST_F(ProtocolTest, PasswordFileFoundInAnyLetterCase) {
  testing::WriteFile(root_ / "password.txt", "lower-case file");
  TestClient client(port());
  EXPECT_EQ(LearnPassword(client), "lower-case file");
  EXPECT_FALSE(std::filesystem::exists(root_ / "PassWord.txt"));
}

TEST_F(ProtocolTest, TwoSimultaneousChkhostsWithoutAPasswordFileMakeOnePassword) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(root_ / "PassWord.txt");
    TestClient first(port());
    TestClient second(port());
    first.Send(ChkhostMessage("a", "b", console_key_));
    second.Send(ChkhostMessage("a", "b", console_key_));
    const std::string one = PasswordOf(first.Receive().bytes);
    const std::string two = PasswordOf(second.Receive().bytes);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, two);
    EXPECT_EQ(testing::ReadFile(root_ / "PassWord.txt"), one);
  }
}

TEST_F(ProtocolTest, DownloadNeedsThePasswordInItsDigest) {
  // No password held yet: refused whatever the digest.
  {
    TestClient client(port());
    EXPECT_EQ(client.Ask(DownloadMessage("x", "p1", "p2", "")), kDownloadRefused);
    EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  }
  TestClient owner(port());
  const std::string password = LearnPassword(owner);
  const struct {
    const char* name;
    std::string message;
    bool closed_silently = false;
  } refused[] = {
      {"digest with a wrong password", DownloadMessage("x", "p1", "p2", password + "0")},
      {"digest without the password", DownloadMessage("x", "p1", "p2", "")},
      {"no digest (5 fields)", "varnguard$$$download$$$x$$$p1$$$p2"},
      {"too short (4 fields)", "varnguard$$$download$$$x$$$p1", true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TestClient client(port());
    client.Send(c.message);
    if (!c.closed_silently) {
      EXPECT_EQ(client.Receive().bytes, kDownloadRefused);
    }
    EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  }
  EXPECT_EQ(Entries("download - MD5 ERR"), 4);  // the silent close writes none
  // Accepted on the connection that made the chkhost: the download work runs
  // (no update host here, so the list cannot be fetched).
  EXPECT_EQ(owner.Ask(DownloadMessage("x", "p1", "p2", password)),
            "varnguard$$$download$$$NULL$$$1121");
}

TEST_F(ProtocolTest, PasswordFileOnDiskAtStartServesDownloadsWithoutAChkhost) {
  listener_->Stop();
  testing::WriteFile(root_ / "PassWord.txt", "from disk\n");
  StartService();
  TestClient client(port());
  EXPECT_EQ(client.Ask(DownloadMessage("x", "p1", "p2", "from disk")),
            "varnguard$$$download$$$NULL$$$1121");
}

TEST_F(ProtocolTest, PasswordFileThatCannotBeCreatedRefusesWith1101) {
  listener_->Stop();
  std::filesystem::remove_all(root_.path());  // no install root at all
  StartService();
  TestClient client(port());
  EXPECT_EQ(client.Ask(ChkhostMessage("a", "b", console_key_)),
            "varnguard$$$chkhost$$$NULL$$$1101");
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(Entries("chkhost - open password.txt err"), 1);
  EXPECT_EQ(passwords_->Current(), "");
}

TEST_F(ProtocolTest, DataLongerThanOneReceiveIsCutIntoSeveralMessages) {
  // A chkhost padded with separators to 4096 bytes, then a second chkhost in
  // the same send: the first receive takes the padded one alone, the second
  // the other, and each gets its own reply.
  std::string first = ChkhostMessage("a", "b", console_key_);
  first.resize(4096, '$');
  TestClient client(port());
  const std::string password = LearnPassword(client);
  client.Send(first + ChkhostMessage("c", "d", console_key_));
  std::string replies;
  const std::string expected =
      std::string(kAccepted) + "ab$$$" + password + std::string(kAccepted) + "cd$$$" + password;
  while (replies.size() < expected.size()) {
    const TestClient::Received received = client.Receive();
    ASSERT_EQ(received.outcome, Outcome::kReply) << replies;
    replies += received.bytes;
  }
  EXPECT_EQ(replies, expected);
}

class NoConsoleKeyTest : public testing::ServiceFixture {};

TEST_F(NoConsoleKeyTest, EveryChkhostIsRefusedWhileNoKeyIsSet) {
  console_key_ = "";
  StartService();
  TestClient client(port());
  EXPECT_EQ(client.Ask(ChkhostMessage("a", "b", "")), kChkhostRefused);
  EXPECT_FALSE(std::filesystem::exists(root_ / "PassWord.txt"));
}

class ListenerBoundsTest : public testing::ServiceFixture {};

TEST_F(ListenerBoundsTest, ConnectionsBeyondTheBoundWaitUntilOneEnds) {
  options_.max_connections = 2;
  StartService();
  TestClient one(port());
  TestClient two(port());
  LearnPassword(one);  // both are being served
  LearnPassword(two);
  TestClient third(port());
  third.Send(ChkhostMessage("a", "b", console_key_));
  EXPECT_EQ(third.Receive(300).outcome, Outcome::kTimedOut);
  one.Close();
  EXPECT_EQ(third.Receive().bytes.substr(0, kAccepted.size()), kAccepted);
}

TEST_F(ListenerBoundsTest, MessagesThatDoNoWorkCannotHoldTheConnections) {
  // Every slot taken by connections that send the tag, or a command word the
  // service does not know, and then keep quiet: each is closed after its
  // message, and a console gets its answer.
  options_.max_connections = 4;
  options_.first_command_timeout = std::chrono::minutes(10);
  StartService();
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<TestClient>(port()));
    flood.back()->Send(i % 2 == 0 ? "varnguard" : "varnguard$$$hello$$$a$$$b$$$c");
  }
  TestClient console(port());
  console.Send(ChkhostMessage("a", "b", console_key_));
  const TestClient::Received answer = console.Receive();
  ASSERT_EQ(answer.outcome, Outcome::kReply);
  EXPECT_TRUE(answer.bytes.starts_with(kAccepted)) << answer.bytes;
  for (auto& client : flood) EXPECT_EQ(client->Receive().outcome, Outcome::kClosed);
  EXPECT_EQ(Entries("recv err"), 0);
}

TEST_F(ListenerBoundsTest, ConnectionWithoutACommandIsClosedAtItsFirstCommandDeadline) {
  options_.first_command_timeout = std::chrono::seconds(1);
  StartService();  // idle time 10 minutes
  TestClient silent(port());
  TestClient served(port());
  LearnPassword(served);
  EXPECT_EQ(silent.Receive().outcome, Outcome::kClosed);
  // The deadline has passed: a connection that carried out a command is
  // kept for the idle time instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  LearnPassword(served);
  EXPECT_EQ(Entries("recv err"), 0);
}

TEST_F(ListenerBoundsTest, ConnectionsFromOneAddressAreBounded) {
  options_.max_connections_per_address = 2;
  StartService();
  TestClient one(port());
  TestClient two(port());
  LearnPassword(one);
  LearnPassword(two);
  // A third from the same address is closed unanswered; another address is
  // served.
  TestClient third(port());
  third.Send(ChkhostMessage("a", "b", console_key_));
  EXPECT_EQ(third.Receive().outcome, Outcome::kClosed);
  TestClient elsewhere(port(), "127.0.0.2");
  LearnPassword(elsewhere);
  // Once one of the two has gone (the service sees the close a moment
  // later), the address is served again.
  one.Close();
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    TestClient again(port());
    again.Send(ChkhostMessage("a", "b", console_key_));
    served = again.Receive().outcome == Outcome::kReply;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST_F(ListenerBoundsTest, SilentConnectionIsClosedAfterTheIdleTime) {
  options_.idle_timeout = std::chrono::milliseconds(500);
  StartService();
  TestClient silent(port());
  EXPECT_EQ(silent.Receive().outcome, Outcome::kClosed);
  // A connection that keeps talking is served for longer than the idle time.
  TestClient talking(port());
  for (int i = 0; i < 8; ++i) {
    LearnPassword(talking);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Entries("recv err"), 0);  // the idle close is not an error
}

TEST_F(ListenerBoundsTest, StopClosesOpenConnections) {
  StartService();
  TestClient client(port());
  LearnPassword(client);
  listener_->Stop();
  EXPECT_EQ(client.Receive().outcome, Outcome::kClosed);
}

// Listeners whose set-up fails.  Their accept keeps failing, so the
// environment's pauses really pause here.
class ListenerSetupTest : public ::testing::Test {
 protected:
  class PausingEnv final : public testing::FakeEnv {
   public:
    void SleepForMilliseconds(int milliseconds) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  };

  ListenerSetupTest() {
    options_.address = "127.0.0.1";
    options_.port = 0;
  }

  // How many entries carry `text` (before the error-number tail).
  long Entries(const std::string& text) {
    const std::vector<testing::RecordedEvent> events = env_.events();
    return std::count_if(events.begin(), events.end(), [&](const testing::RecordedEvent& e) {
      return e.texts.at(1).starts_with(text + ";");
    });
  }

  PausingEnv env_;
  testing::TempDir root_;
  PasswordStore passwords_{&env_, root_.path()};
  CommandHandler handler_{&env_, "key", &passwords_, nullptr};
  ListenerOptions options_;
};

TEST_F(ListenerSetupTest, PortInUseIsReportedAndTheListenerKeepsTryingUntilStopped) {
  CommandListener first(&env_, options_, &handler_);
  first.Start();
  options_.port = first.port();
  CommandListener second(&env_, options_, &handler_);
  second.Start();
  EXPECT_EQ(second.port(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  second.Stop();
  EXPECT_EQ(Entries("StartSer()..."), 2);
  EXPECT_EQ(Entries("bind err"), 1);
  EXPECT_GE(Entries("accept err"), 1);  // one pass every 200 ms
  EXPECT_LE(Entries("accept err"), 5);
  // The first listener was not disturbed.
  TestClient client(first.port());
  EXPECT_EQ(client.Ask("varnguard$$$chkhost$$$a$$$b$$$0").substr(0, kChkhostRefused.size()),
            kChkhostRefused);
}

TEST_F(ListenerSetupTest, AddressThatIsNoIpv4AddressFailsToBindAndDoesNotListen) {
  options_.address = "localhost";
  CommandListener listener(&env_, options_, &handler_);
  listener.Start();
  EXPECT_EQ(listener.port(), 0);
  listener.Stop();
  const std::vector<testing::RecordedEvent> events = env_.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].texts.at(1), "bind err; GetLastError() = 22");
  EXPECT_EQ(events[2].texts.at(1), "listen err; GetLastError() = 22");
}

}  // namespace
}  // namespace varnguard::service
