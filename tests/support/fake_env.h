// An Env for tests: a clock the test sets, sleeps that only count, and an
// event log kept in memory.
#ifndef VARNGUARD_TESTS_SUPPORT_FAKE_ENV_H_
#define VARNGUARD_TESTS_SUPPORT_FAKE_ENV_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

namespace varnguard::testing {

struct RecordedEvent {
  std::string source;
  platform::EventType type;
  std::uint32_t id;
  std::vector<std::string> texts;
};

class FakeEnv : public platform::Env {
 public:
  std::int64_t NowSeconds() override { return now.load(); }
  void SleepForMilliseconds(int milliseconds) override;
  bool RandomBytes(void* buffer, std::size_t size) override;
  bool ReportEvent(const platform::Event& event) override;

  std::vector<RecordedEvent> events() const;
  std::vector<int> sleeps() const;
  // Events whose first text is `first_text`.
  std::vector<RecordedEvent> EventsStartingWith(const std::string& first_text) const;

  std::atomic<std::int64_t> now{1209479825};  // 2008-04-29 14:37:05 UTC
  // The next this-many ReportEvent calls fail (and record nothing).
  std::atomic<int> failing_event_reports{0};
  std::atomic<int> event_report_calls{0};

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<int> sleeps_;
};

// Seconds since 1970 of a UTC date and time; the tests run with TZ=UTC, so it
// is also the local time the engine formats.
std::int64_t UtcTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_FAKE_ENV_H_
