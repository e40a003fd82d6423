#include "tests/service/service_fixture.h"

namespace varnguard::testing {

service::ConnectionAction CountingHandler::HandleMessage(std::string_view message,
                                                         service::ReplyChannel* channel) {
  {
    // Counted before the handler runs, so a message whose reply the client
    // has seen is always counted by then.
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_;
    changed_.notify_all();
  }
  return target_->HandleMessage(message, channel);
}

bool CountingHandler::WaitForHandled(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                           [&] { return handled_ >= count; });
}

int CountingHandler::handled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handled_;
}

ServiceFixture::ServiceFixture() {
  options_.address = "127.0.0.1";
  options_.port = 0;
}

ServiceFixture::~ServiceFixture() {
  if (listener_) listener_->Stop();
}

void ServiceFixture::StartService() {
  passwords_ = std::make_unique<service::PasswordStore>(&env_, root_.path());
  passwords_->Load();
  downloader_ = std::make_unique<service::UpdateDownloader>(
      &env_, root_.path(), update_host_, restart_command_, fetcher_.get(), runner_.get());
  handler_ = std::make_unique<service::CommandHandler>(&env_, console_key_, passwords_.get(),
                                                       downloader_.get());
  counting_.set_target(handler_.get());
  listener_ = std::make_unique<service::CommandListener>(&env_, options_, &counting_);
  listener_->Start();
  ASSERT_NE(listener_->port(), 0);
}

void ServiceFixture::SendUnanswered(TestClient& client, std::string_view message) {
  const int before = counting_.handled();
  client.Send(message);
  ASSERT_TRUE(counting_.WaitForHandled(before + 1));
}

std::string ServiceFixture::LearnPassword(TestClient& client) {
  const std::string reply = client.Ask(ChkhostMessage("a", "b", console_key_));
  EXPECT_TRUE(reply.starts_with("varnguard$$$chkhost$$$NULL$$$1000$$$ab$$$")) << reply;
  return PasswordOf(reply);
}

}  // namespace varnguard::testing

namespace varnguard::testing {

int ServiceFixture::Entries(std::string_view text) const {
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
