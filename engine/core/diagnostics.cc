// The debug log and the event log of the engine.
#include <cstdarg>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/format_time.h"
#include "engine/core/log_files.h"
#include "engine/core/text.h"
#include "platform/exclusive_file.h"

namespace varnguard {

int Engine::vgdwritedebuglog(std::string_view text) {
  // A check-only engine writes no debug line. The result is 0 on every path, so callers never see
  // a failure.
  if (!debug_enabled() || check_only_) return 0;
  std::lock_guard<std::mutex> lock(LogFileMutex);
  const std::int64_t now = env_->NowSeconds();
  const std::string name = DebugLogFileName(now);
  platform::FileCause cause;
  platform::ExclusiveFile file = platform::ExclusiveFile::Open(
      log_dir_ / name, platform::ExclusiveFile::Mode::kAppend, &cause);
  bool ok = file.is_open();
  if (ok) {
    // A file of size zero is taken as just started. OnNewLogFile acts once per name, via
    // debug_log_started_.
    if (file.Size() == 0u) OnNewLogFile(name, &debug_log_started_);
    std::string line = vgdFormatTime("%Y-%m-%d %H:%M:%S - ", now);
    line += text;
    line += "\r\n";
    // A line that finds no room is dropped: not a failure of the writer.
    if (MakeLogRoom(line.size(), now, "vgdwritedebuglog")) {
      ok = file.Write(line);
      // The folder count grows by the bytes written, even when Write reports a failure.
      log_folder_.Added(line.size());
    }
    // Close runs even after a failed Write. Any failure of open, write or close gives one
    // event-log entry.
    ok = file.Close() && ok;
  }
  if (!ok) {
    vgdwriteeventlog({"vgdwritedebuglog catch err", "", ""}, platform::EventType::kError,
                     kEventLogWriter);
  }
  return 0;
}

void Engine::Debugf(const char* format, ...) {
  // The switch is tested before formatting, so a disabled log costs no formatting; check_only_ is
  // tested later, in vgdwritedebuglog.
  if (!debug_enabled()) return;
  std::va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  vgdwritedebuglog(text);
}

void Engine::vgdwriteeventlog(std::initializer_list<std::string_view> texts,
                              platform::EventType type, std::uint32_t id) {
  const std::vector<std::string_view> strings(texts);
  const platform::Event event{kEventSource, type, id, strings};
  // A failed report is tried once more; a second failure drops the entry silently.
  if (!env_->ReportEvent(event)) env_->ReportEvent(event);
}

}  // namespace varnguard
