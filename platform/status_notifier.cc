/*
 * Implements StatusNotifier with systemd's sd_notify, passing each assignment text unchanged to
 * the service manager's notification socket.
 */
#include "platform/status_notifier.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace varnguard::platform {
namespace {

class SystemdNotifier final : public StatusNotifier {
 public:
  bool Notify(std::string_view assignments) override {
    const std::string text(assignments);
    // sd_notify returns negative on failure and zero without NOTIFY_SOCKET, so only a negative
    // result counts as failure.
    return sd_notify(0, text.c_str()) >= 0;
  }
};

}  // namespace

std::unique_ptr<StatusNotifier> NewSystemdNotifier() { return std::make_unique<SystemdNotifier>(); }

}  // namespace varnguard::platform
