// A management service assembled in the test process, listening on
// 127.0.0.1 at a port of its own, with a temporary install root, a FakeEnv
// (its clock fixed, its event log in memory, accept pauses that only
// count), the real libcurl fetcher and the real process runner.
#ifndef VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_
#define VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process_runner.h"
#include "platform/url_fetcher.h"
#include "service/command_handler.h"
#include "service/command_listener.h"
#include "service/password_store.h"
#include "service/update_download.h"
#include "tests/service/service_client.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {

// Counts messages and passes them on to the real handler, so a test can
// wait until the service has taken a message that gets no reply.
class CountingHandler final : public service::MessageHandler {
 public:
  void set_target(service::MessageHandler* target) { target_ = target; }
  service::ConnectionAction HandleMessage(std::string_view message,
                                          service::ReplyChannel* channel) override;
  // Waits until `count` messages have been taken in all; false on timeout.
  bool WaitForHandled(int count);
  int handled() const;

 private:
  service::MessageHandler* target_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int handled_ = 0;  // guarded by mutex_
};

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // Assembles the service from the members below and starts the listener.
  void StartService();
  int port() const { return listener_->port(); }

  // Sends a message that gets no reply and waits until the service took it,
  // so that the next message is received on its own.
  void SendUnanswered(TestClient& client, std::string_view message);

  // Makes an accepted chkhost on `client` and returns the password it learned.
  std::string LearnPassword(TestClient& client);

  // How many event-log entries of the service carry `text` (before the
  // "; GetLastError() = ..." tail).
  int Entries(std::string_view text) const;

  TempDir root_;
  FakeEnv env_;
  std::string console_key_ = "console key";
  std::string update_host_;
  std::string restart_command_;
  service::ListenerOptions options_;
  std::unique_ptr<platform::UrlFetcher> fetcher_ = platform::NewCurlUrlFetcher();
  std::unique_ptr<platform::ProcessRunner> runner_ = platform::NewPosixProcessRunner();

  std::unique_ptr<service::PasswordStore> passwords_;
  std::unique_ptr<service::UpdateDownloader> downloader_;
  std::unique_ptr<service::CommandHandler> handler_;
  CountingHandler counting_;
  std::unique_ptr<service::CommandListener> listener_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_
