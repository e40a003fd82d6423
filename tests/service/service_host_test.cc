/*
 * Drives ServiceHost with a recording status notifier, a FakeEnv and a real listener on a loopback
 * port chosen by the kernel. It checks the exact sequence of status notifications, the final
 * status, the event-log texts and the password load. Run blocks, so the first test runs it on its
 * own thread and waits for two notifications before sending controls. The second test issues Stop
 * before Run and calls Run on the test thread.
 */
#include "service/service_host.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/command_handler.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace varnguard::service {
namespace {

class RecordingNotifier final : public platform::StatusNotifier {
 public:
  // Records under the mutex and wakes WaitForCount, because Run notifies from another thread; it
  // always reports success.
  bool Notify(std::string_view assignments) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(assignments);
    changed_.notify_all();
    return true;
  }
  // Waits until `count` notifications have been sent; false on timeout.
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and notifications sent before the wait began.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
  }
  // Returns a copy, so callers can read it without holding the lock.
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  ServiceHostTest() {
    options_.address = "127.0.0.1";
    options_.port = 0;
  }

  testing::FakeEnv env_;
  testing::TempDir root_;
  RecordingNotifier notifier_;
  // passwords_ and handler_ use env_ and root_, which are declared above them and so constructed
  // first. The handler is given no downloader.
  PasswordStore passwords_{&env_, root_.path()};
  CommandHandler handler_{&env_, "key", &passwords_, nullptr};
  ListenerOptions options_;
};

TEST_F(ServiceHostTest, ReportsEveryStateWithItsCheckpointAndStopsOnTheStopControl) {
  // The trailing CRLF is expected to be dropped at load, as the last check shows.
  testing::WriteFile(root_ / "PassWord.txt", "on disk\r\n");
  CommandListener listener(&env_, options_, &handler_);
  ServiceHost host(&env_, &notifier_, &passwords_, &listener);
  std::thread service([&host] { host.Run(); });
  // Two notifications mean Run has reached running, so the controls below are not taken during
  // start.
  ASSERT_TRUE(notifier_.WaitForCount(2));  // start pending, running
  host.Interrogate();                      // reports the state it is in again
  host.Stop();
  service.join();
  // The expected list has exactly five entries, so this late Stop must add no notification.
  host.Stop();  // after the end: nothing more

  EXPECT_EQ(notifier_.sent(), (std::vector<std::string>{
                                  "STATUS=start pending, checkpoint 1",
                                  "READY=1\nSTATUS=running",
                                  "READY=1\nSTATUS=running",
                                  "STOPPING=1\nSTATUS=stop pending, checkpoint 2",
                                  "STATUS=stopped",
                              }));
  const ServiceStatus status = host.status();
  EXPECT_EQ(status.state, ServiceState::kStopped);
  EXPECT_EQ(status.checkpoint, 0);
  EXPECT_EQ(status.controls_accepted, 1);

  std::vector<std::string> entries;
  for (const testing::RecordedEvent& event : env_.events()) {
    EXPECT_EQ(event.source, "VarnguardSer");
    EXPECT_EQ(event.id, 0xC0020001u);
    EXPECT_EQ(event.type, platform::EventType::kInformation);
    ASSERT_EQ(event.texts.size(), 2u);
    EXPECT_EQ(event.texts[0], "VarnguardSer");
    // Only the text before the first ';' is kept, dropping the error-number tail.
    entries.push_back(event.texts[1].substr(0, event.texts[1].find(';')));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"SvcInit()...", "SvcInit()...vgdReadPassFile",
                                               "SvcInit()...AfxBeginThread", "StartSer()...",
                                               "SvcInit()...while retuen"}));
  EXPECT_EQ(passwords_.Current(), "on disk");  // loaded at start
}

TEST_F(ServiceHostTest, StopDuringStartNeverReportsRunning) {
  CommandListener listener(&env_, options_, &handler_);
  ServiceHost host(&env_, &notifier_, &passwords_, &listener);
  host.Stop();  // before Run: the stop is taken as soon as the service starts
  host.Run();
  EXPECT_EQ(notifier_.sent(), (std::vector<std::string>{
                                  "STATUS=start pending, checkpoint 1",
                                  "STOPPING=1\nSTATUS=stop pending, checkpoint 2",
                                  "STATUS=stopped",
                              }));
}

}  // namespace
}  // namespace varnguard::service
