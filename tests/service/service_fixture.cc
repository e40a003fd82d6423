/*
 * Builds the service under test from the fixture's members, in dependency order. It adds two
 * helpers: one performs an accepted chkhost to obtain a password, and one counts the service's
 * event-log entries for a given text.
 */
#include "tests/service/service_fixture.h"

namespace varnguard::testing {

ServiceFixture::ServiceFixture() {
  options_.address = "127.0.0.1";
  options_.port = 0;
}

// listener_ is null when StartService never ran.
ServiceFixture::~ServiceFixture() {
  if (listener_) listener_->Stop();
}

void ServiceFixture::StartService() {
  // Each part receives pointers to parts built before it. The store is loaded and the downloader
  // built before the handler that takes them, and the listener comes last.
  passwords_ = std::make_unique<service::PasswordStore>(&env_, root_.path());
  passwords_->Load();
  downloader_ = std::make_unique<service::UpdateDownloader>(&env_, root_.path(), update_host_,
                                                            restart_command_, download_time_limit_,
                                                            fetcher_.get(), runner_.get());
  handler_ = std::make_unique<service::CommandHandler>(&env_, console_key_, passwords_.get(),
                                                       downloader_.get());
  listener_ = std::make_unique<service::CommandListener>(&env_, options_, handler_.get());
  listener_->Start();
  // The options ask for port 0, so a nonzero port shows the listener has bound one.
  ASSERT_NE(listener_->port(), 0);
}

std::string ServiceFixture::LearnPassword(TestClient& client) {
  const std::string reply = client.Ask(ChkhostMessage("a", "b", console_key_));
  EXPECT_TRUE(reply.starts_with("varnguard$$$chkhost$$$NULL$$$1000$$$ab$$$")) << reply;
  return PasswordOf(reply);
}

}  // namespace varnguard::testing

namespace varnguard::testing {

int ServiceFixture::Entries(std::string_view text) const {
  // The separator makes the match exact: "open err" counts "open err; GetLastError() = 2" but not
  // "open error; GetLastError() = 2".
  const std::string prefix = std::string(text) + "; GetLastError() = ";
  int count = 0;
  for (const RecordedEvent& event : env_.events()) {
    if (event.source == "VarnguardSer" && event.texts.size() == 2 &&
        event.texts[1].starts_with(prefix)) {
      ++count;
    }
  }
  return count;
}

}  // namespace varnguard::testing
