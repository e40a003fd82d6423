/*
 * Drives the service's life. Run reports each state change through SetStatus, which fills the
 * status record and passes NotifyText's form of it to the notifier. Run and Stop share
 * status_mutex_, stop_requested_ and stop_event_: Run blocks on the event until Stop sets the
 * flag, then stops the listener and reports stopped. Interrogate and status resend or read the
 * record under the same lock.
 */
#include "service/service_host.h"

#include "service/service_log.h"

namespace varnguard::service {

std::string NotifyText(const ServiceStatus& status) {
  const std::string checkpoint = std::to_string(status.checkpoint);
  switch (status.state) {
    case ServiceState::kStartPending: return "STATUS=start pending, checkpoint " + checkpoint;
    case ServiceState::kRunning: return "READY=1\nSTATUS=running";
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=stop pending, checkpoint " + checkpoint;
    case ServiceState::kStopped: return "STATUS=stopped";
  }
  // Reached only for a state value outside the four enumerators.
  return "STATUS=unknown";
}

ServiceHost::ServiceHost(platform::Env* env, platform::StatusNotifier* notifier,
                         PasswordStore* passwords, CommandListener* listener)
    : env_(env), notifier_(notifier), passwords_(passwords), listener_(listener) {}

void ServiceHost::SetStatus(ServiceState state, int wait_hint_ms) {
  status_.state = state;
  status_.wait_hint_ms = wait_hint_ms;
  // While start pending no control is accepted; every other state reports 1.
  status_.controls_accepted = state == ServiceState::kStartPending ? 0 : 1;
  // Pending states take the next number and the others 0: start pending 1, running 0, stop pending
  // 2, stopped 0.
  status_.checkpoint =
      state == ServiceState::kRunning || state == ServiceState::kStopped ? 0 : next_checkpoint_++;
  notifier_->Notify(NotifyText(status_));
}

void ServiceHost::Run() {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    SetStatus(ServiceState::kStartPending, 3000);
  }
  SvcLogInfo(env_, "SvcInit()...");
  {
    // A stop that came while starting pending has reported stop pending
    // already; one that came before the start is reported now.
    std::lock_guard<std::mutex> lock(status_mutex_);
    // A stop that came before Run began found the state still stopped and reported nothing, so it
    // is reported here as stop pending.
    if (!stop_requested_) {
      SetStatus(ServiceState::kRunning, 0);
    } else if (status_.state == ServiceState::kStartPending) {
      SetStatus(ServiceState::kStopPending, 0);
    }
  }
  SvcLogInfo(env_, "SvcInit()...vgdReadPassFile");
  // Even after a stop the password is loaded and the listener started; the wait below then returns
  // at once and the listener is stopped again.
  passwords_->Load();
  SvcLogInfo(env_, "SvcInit()...AfxBeginThread");
  listener_->Start();
  {
    std::unique_lock<std::mutex> lock(status_mutex_);
    // The predicate covers spurious wakeups and a notify sent before the wait began.
    stop_event_.wait(lock, [this] { return stop_requested_; });
  }
  listener_->Stop();
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    SetStatus(ServiceState::kStopped, 0);
  }
  SvcLogInfo(env_, "SvcInit()...while retuen");
}

void ServiceHost::Stop() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (stop_requested_) return;
  stop_requested_ = true;
  // Before Run has reported start pending the state is still the default stopped, so the report is
  // left to Run.
  if (status_.state != ServiceState::kStopped) SetStatus(ServiceState::kStopPending, 0);
  stop_event_.notify_all();
}

void ServiceHost::Interrogate() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  // The state is sent again with wait hint 0; in a pending state this also advances the
  // checkpoint.
  SetStatus(status_.state, 0);
}

ServiceStatus ServiceHost::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

}  // namespace varnguard::service
