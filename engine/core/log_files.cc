/*
 * Builds the names of the engine's log files from a time, recognizes those names in a folder, and
 * lists the attack logs. KindOfLogFile accepts only the exact shape the name builders produce, so
 * the stamp it returns sorts by time as plain text. IsAttackLogName is the looser wildcard test
 * that ListAttackLogs uses.
 */
#include "engine/core/log_files.h"

#include <algorithm>
#include <system_error>

#include "common/ascii.h"
#include "engine/core/format_time.h"
#include "engine/core/wild_match.h"

namespace varnguard {

std::string AttackLogFileName(std::int64_t time) { return TenMinuteStem(time) + "0.html"; }

std::string DebugLogFileName(std::int64_t time) {
  return "_DEBUG_" + TenMinuteStem(time) + "0.txt";
}

bool IsAttackLogName(std::string_view file_name) {
  return vgdWildMatch("20*.html", AsciiLower(file_name));
}

namespace {

// "dddd-dd-dd-dd-d0": the ten-minute stamp of a file name.
bool IsTenMinuteStamp(std::string_view text) {
  // Each "d" takes one ASCII digit and every other byte must be equal: "2008-04-29-14-30" passes,
  // and "2008-04-29-14-37" fails on its last byte.
  static constexpr std::string_view kShape = "dddd-dd-dd-dd-d0";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

LogFileKind KindOfLogFile(std::string_view file_name, std::string_view* stamp) {
  static constexpr std::string_view kDebugPrefix = "_DEBUG_";
  LogFileKind kind = LogFileKind::kOther;
  std::string_view middle;
  if (file_name.ends_with(".html")) {
    middle = file_name.substr(0, file_name.size() - 5);
    kind = LogFileKind::kAttackLog;
  } else if (file_name.starts_with(kDebugPrefix) && file_name.ends_with(".txt")) {
    // Drops the 7-byte prefix and the 4-byte ".txt", leaving the stamp of
    // "_DEBUG_2008-04-29-14-30.txt".
    middle = file_name.substr(kDebugPrefix.size(), file_name.size() - kDebugPrefix.size() - 4);
    kind = LogFileKind::kDebugLog;
  }
  if (kind == LogFileKind::kOther || !IsTenMinuteStamp(middle)) return LogFileKind::kOther;
  if (stamp != nullptr) *stamp = middle;
  return kind;
}

bool ListAttackLogs(const std::filesystem::path& log_dir, std::vector<std::string>* names) {
  std::error_code ec;
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return false;
  // An error while advancing returns false and leaves the names gathered so far unsorted in
  // *names.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (IsAttackLogName(name) && it->is_regular_file(type_ec)) names->push_back(std::move(name));
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace varnguard
