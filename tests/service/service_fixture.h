// A management service assembled in the test process, listening on
// 127.0.0.1 at a port of its own, with a temporary install root, a FakeEnv
// (its clock fixed, its event log in memory, accept pauses that only
// count), the real libcurl fetcher and the real process runner.
#ifndef VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_
#define VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // Assembles the service from the members below and starts the listener.
  void StartService();
  int port() const { return listener_->port(); }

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
  std::chrono::milliseconds download_time_limit_ = std::chrono::minutes(5);
  service::ListenerOptions options_;
  std::unique_ptr<platform::UrlFetcher> fetcher_ = platform::NewCurlUrlFetcher();
  std::unique_ptr<platform::ProcessRunner> runner_ = platform::NewPosixProcessRunner();

  std::unique_ptr<service::PasswordStore> passwords_;
  std::unique_ptr<service::UpdateDownloader> downloader_;
  std::unique_ptr<service::CommandHandler> handler_;
  std::unique_ptr<service::CommandListener> listener_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SERVICE_SERVICE_FIXTURE_H_
