/*
 * Reads an attack log back as a list of entries. It skips everything up to the end of the settings
 * table, then cuts the rest at each "<br>\r\n" and drops the fixed-width stamp from each entry.
 */
#include "tests/support/attack_log_entries.h"

#include "tests/support/temp_dir.h"

namespace varnguard::testing {

std::vector<std::string> AttackLogEntries(const std::filesystem::path& file) {
  constexpr std::string_view kTableEnd = "</table>\r\n<br>\r\n";
  constexpr std::size_t kStampSize = 22;  // "YYYY-mm-dd HH:MM:SS - "
  const std::string log = ReadFile(file);
  std::vector<std::string> entries;
  std::size_t at = log.find(kTableEnd);
  if (at == std::string::npos) return entries;
  at += kTableEnd.size();
  while (at < log.size()) {
    const std::size_t end = log.find("<br>\r\n", at + kStampSize);
    if (end == std::string::npos) break;
    std::string entry = log.substr(at + kStampSize, end - at - kStampSize);
    if (!entry.empty() && entry != "<br>") entries.push_back(std::move(entry));
    // Six is the length of "<br>\r\n", so the scan resumes just past the separator.
    at = end + 6;
  }
  return entries;
}

}  // namespace varnguard::testing
