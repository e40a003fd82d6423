/*
 * Keeps the engine's log files under a byte cap. EngineFiles is the only folder walk; Recount and
 * MakeRoom both rebuild the running estimate from it. MakeRoom then deletes the oldest files until
 * the write fits. After a refusal, full_until_ lets later calls fail without walking the folder
 * again until the recheck time.
 */
#include "engine/core/log_folder.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "engine/core/log_files.h"

namespace varnguard {
namespace {

struct LogFile {
  std::string name;
  std::string stamp;
  LogFileKind kind;
  std::uint64_t size;
};

// The engine's files in `dir` with their sizes; links and folders are not
// files of the engine.
std::vector<LogFile> EngineFiles(const std::filesystem::path& dir) {
  std::vector<LogFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view stamp;
    const LogFileKind kind = KindOfLogFile(name, &stamp);
    if (kind == LogFileKind::kOther) continue;
    std::error_code file_ec;
    // symlink_status does not follow links, so a link named like a log is neither counted nor
    // deleted.
    const std::filesystem::file_status status = it->symlink_status(file_ec);
    if (file_ec || !std::filesystem::is_regular_file(status)) continue;
    const std::uintmax_t size = it->file_size(file_ec);
    if (file_ec) continue;
    files.push_back(LogFile{name, std::string(stamp), kind, size});
  }
  return files;
}

}  // namespace

void LogFolder::Recount(const std::filesystem::path& dir) {
  used_ = 0;
  for (const LogFile& file : EngineFiles(dir)) used_ += file.size;
  counted_ = true;
  full_until_ = 0;
}

bool LogFolder::MakeRoom(const std::filesystem::path& dir, std::uint64_t bytes,
                         std::initializer_list<std::string_view> keep, std::int64_t now) {
  if (cap_ == 0) return true;
  // When the estimate already shows room, no folder walk is needed.
  if (counted_ && used_ + bytes <= cap_) return true;
  if (counted_ && now < full_until_) return false;

  std::vector<LogFile> files = EngineFiles(dir);
  used_ = 0;
  for (const LogFile& file : files) used_ += file.size;
  counted_ = true;
  // Oldest first; of the same ten minutes the debug log goes first.
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    // A debug log sorts first: true > false makes a debug log a less than an attack log b with the
    // same stamp.
    return (a.kind == LogFileKind::kDebugLog) > (b.kind == LogFileKind::kDebugLog);
  });
  for (const LogFile& file : files) {
    if (used_ + bytes <= cap_) break;
    if (std::find(keep.begin(), keep.end(), file.name) != keep.end()) continue;
    std::error_code ec;
    // Only a successful remove lowers the estimate, and min keeps it from wrapping below zero.
    if (std::filesystem::remove(dir / file.name, ec)) used_ -= std::min(used_, file.size);
  }
  if (used_ + bytes <= cap_) {
    full_until_ = 0;
    return true;
  }
  // A refusal at now=100 makes every call before 110 that does not fit by the estimate return
  // false without a walk.
  full_until_ = now + kFullRecheckSeconds;
  return false;
}

}  // namespace varnguard
