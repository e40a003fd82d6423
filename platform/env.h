// The operating-system services the system's programs use that tests need to
// control: the clock, sleeping, strong random bytes and the event log.
// Everything else (files, folders) is reached through the small helpers of
// this folder on the real file system; tests give them temporary folders.
#ifndef VARNGUARD_PLATFORM_ENV_H_
#define VARNGUARD_PLATFORM_ENV_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnguard::platform {

// Event types, numbered as the Windows event log numbers them.
enum class EventType : std::uint16_t {
  kError = 0x0001,
  kWarning = 0x0002,
  kInformation = 0x0004,
};

// One event-log entry.  `texts` are insertion strings in the ANSI code page
// (GBK); there may be none.
struct Event {
  std::string_view source;
  EventType type = EventType::kError;
  std::uint32_t id = 0;
  std::span<const std::string_view> texts;
};

class Env {
 public:
  virtual ~Env() = default;

  // Wall-clock time, seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t NowSeconds() = 0;
  virtual void SleepForMilliseconds(int milliseconds) = 0;
  // Fills `buffer` from a cryptographically strong source; false on failure.
  virtual bool RandomBytes(void* buffer, std::size_t size) = 0;
  // Writes one event-log entry; false when the log could not be opened or
  // written.  Thread-safe.
  virtual bool ReportEvent(const Event& event) = 0;

  // The real environment, shared by the whole process; never destroyed.
  static Env* Default();
};

// Name of the event type as written by the event-log sinks ("error",
// "warning", "information").
std::string_view EventTypeName(EventType type);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_ENV_H_
