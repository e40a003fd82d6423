/*
 * Supplies the process's real Env. Time comes from system_clock in whole seconds, sleeping goes
 * through std::this_thread, random bytes come from getrandom and events go to WriteSystemEvent.
 * Default hands out one function-local static instance, and EventTypeName maps each event type to
 * its sink name.
 */
#include "platform/env.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/event_log.h"

namespace varnguard::platform {
namespace {

class PosixEnv final : public Env {
 public:
  std::int64_t NowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void SleepForMilliseconds(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

  bool RandomBytes(void* buffer, std::size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    // getrandom may deliver fewer bytes than asked, so the pointer advances by n until size
    // reaches 0. EINTR retries; another error returns false with the buffer partly filled.
    while (size > 0) {
      const ssize_t n = getrandom(out, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReportEvent(const Event& event) override { return WriteSystemEvent(event); }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv env;  // holds no state, so it is safe to use until exit
  return &env;
}

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kError: return "error";
    case EventType::kWarning: return "warning";
    case EventType::kInformation: return "information";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer, which is named
  // "error".
  return "error";
}

}  // namespace varnguard::platform
