// The service's life under systemd (SvcEntry, SvcInit, SvcHandler).
//
// The status record of the service manager the system was written for is
// kept as it was (state, controls accepted, checkpoint, wait hint) and each
// report goes to systemd through the notification socket:
//   start pending -> STATUS=start pending...
//   running       -> READY=1
//   stop pending  -> STOPPING=1
//   stopped       -> STATUS=stopped
// A stop (SIGTERM from systemd, or SIGINT in the foreground) acts as the stop
// control.
#ifndef VARNGUARD_SERVICE_SERVICE_HOST_H_
#define VARNGUARD_SERVICE_SERVICE_HOST_H_

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/status_notifier.h"
#include "service/command_listener.h"
#include "service/password_store.h"

namespace varnguard::service {

enum class ServiceState : int {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  int controls_accepted = 0;  // 0 while start pending, else 1 (stop)
  int checkpoint = 0;         // pending states count up from 1; 0 otherwise
  int wait_hint_ms = 0;
};

// The sd_notify assignments for `status`.
std::string NotifyText(const ServiceStatus& status);

class ServiceHost {
 public:
  // Pointers are not owned and must outlive the host.
  ServiceHost(platform::Env* env, platform::StatusNotifier* notifier, PasswordStore* passwords,
              CommandListener* listener);
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // SvcEntry and SvcInit: reports start pending (wait hint 3000 ms), then
  // running, loads the password, starts the listener and waits for Stop;
  // then stops the listener and reports stopped.  Returns when stopped.
  void Run();

  // The stop control: reports stop pending (at once, or as soon as Run has
  // reported start pending) and wakes Run.  Later calls do nothing.  Any
  // thread.
  void Stop();

  // Any other control: reports the current state again.  Any thread.
  void Interrogate();

  ServiceStatus status() const;

 private:
  // SvcSetStatus.  Requires status_mutex_.
  void SetStatus(ServiceState state, int wait_hint_ms);

  platform::Env* const env_;
  platform::StatusNotifier* const notifier_;
  PasswordStore* const passwords_;
  CommandListener* const listener_;

  mutable std::mutex status_mutex_;  // the status lock
  ServiceStatus status_;             // guarded by status_mutex_
  int next_checkpoint_ = 1;          // guarded by status_mutex_
  bool stop_requested_ = false;      // guarded by status_mutex_: the stop event
  std::condition_variable stop_event_;
};

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_SERVICE_HOST_H_
