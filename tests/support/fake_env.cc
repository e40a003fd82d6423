/*
 * Backs FakeEnv. Sleeps and reported events are appended to lists under one mutex. The getters
 * return copies taken under that lock, so tests can read them while other threads still report.
 */
#include "tests/support/fake_env.h"

#include <ctime>

namespace varnguard::testing {

void FakeEnv::SleepForMilliseconds(int milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.push_back(milliseconds);
}

// Hands off to the real default environment, so the random bytes are genuine.
bool FakeEnv::RandomBytes(void* buffer, std::size_t size) {
  return platform::Env::Default()->RandomBytes(buffer, size);
}

bool FakeEnv::ReportEvent(const platform::Event& event) {
  // The count goes up before the failure check, so failed reports are counted too.
  ++event_report_calls;
  if (failing_event_reports > 0) {
    --failing_event_reports;
    return false;
  }
  // The source and texts are copied into std::string, so the record outlives the event it came
  // from.
  RecordedEvent recorded{std::string(event.source), event.type, event.id, {}};
  for (std::string_view text : event.texts) recorded.texts.emplace_back(text);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(recorded));
  return true;
}

std::vector<RecordedEvent> FakeEnv::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int> FakeEnv::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::vector<RecordedEvent> FakeEnv::EventsStartingWith(const std::string& first_text) const {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& event : events()) {
    if (!event.texts.empty() && event.texts.front() == first_text) out.push_back(event);
  }
  return out;
}

std::int64_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // For example, UtcTime(1970, 1, 1, 0, 0, 0) sets tm_year to 70 and tm_mon to 0, and returns 0.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace varnguard::testing
