/*
 * Formats Unix times as local time with localtime_r and strftime, and makes the ten-minute log
 * stems from that.
 */
#include "engine/core/format_time.h"

#include <ctime>

namespace varnguard {

std::string vgdFormatTime(const char* pattern, std::int64_t time) {
  if (pattern == nullptr) return std::string();
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::string();
  char buffer[128];
  const std::size_t length = std::strftime(buffer, sizeof(buffer), pattern, &local);
  return std::string(buffer, length);
}

std::string TenMinuteStem(std::int64_t time) {
  std::string stem = vgdFormatTime("%Y-%m-%d-%H-%M", time);
  // Dropping the last minute digit maps 14:30 to 14:39 onto "14-3"; an empty result stays empty.
  if (!stem.empty()) stem.pop_back();
  return stem;
}

}  // namespace varnguard
