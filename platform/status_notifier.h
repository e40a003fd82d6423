// Telling the service manager (systemd) how the service is doing: the
// notification socket of Type=notify services.
#ifndef VARNGUARD_PLATFORM_STATUS_NOTIFIER_H_
#define VARNGUARD_PLATFORM_STATUS_NOTIFIER_H_

#include <memory>
#include <string_view>

namespace varnguard::platform {

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;

  // Sends one notification of newline-separated "KEY=value" assignments
  // ("READY=1\nSTATUS=running").  Returns false when it could not be sent.
  // A process that the service manager did not start (no NOTIFY_SOCKET)
  // sends nothing and gets true.  Thread-safe.
  virtual bool Notify(std::string_view assignments) = 0;
};

// sd_notify(3).
std::unique_ptr<StatusNotifier> NewSystemdNotifier();

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_STATUS_NOTIFIER_H_
