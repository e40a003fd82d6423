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

bool ListAttackLogs(const std::filesystem::path& log_dir, std::vector<std::string>* names) {
  std::error_code ec;
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return false;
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
