// Names of the engine's log files.  Both logs live in <root>/log, one file
// per ten minutes of local time; debug logs start with "_DEBUG_", so the
// pattern "20*.html" of the attack logs never takes them.
#ifndef VARNGUARD_ENGINE_CORE_LOG_FILES_H_
#define VARNGUARD_ENGINE_CORE_LOG_FILES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard {

inline constexpr std::string_view kLogFolder = "log";

// "2008-04-29-14-30.html" for an entry written at 14:37:05 that day.
std::string AttackLogFileName(std::int64_t time);
// "_DEBUG_2008-04-29-14-30.txt" likewise.
std::string DebugLogFileName(std::int64_t time);

// True for names matching "20*.html", ignoring case.
bool IsAttackLogName(std::string_view file_name);

// The kinds of file the engine writes into the log folder.
enum class LogFileKind { kOther, kAttackLog, kDebugLog };

// Which kind of the engine's files `file_name` names exactly as the engine
// writes it (AttackLogFileName or DebugLogFileName of some time); for those,
// *stamp (when given) receives the "2008-04-29-14-30" part, which sorts by
// time.
LogFileKind KindOfLogFile(std::string_view file_name, std::string_view* stamp = nullptr);

// The attack-log files of `log_dir` (regular files only), by name.  False when
// the folder cannot be searched.
bool ListAttackLogs(const std::filesystem::path& log_dir, std::vector<std::string>* names);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_LOG_FILES_H_
