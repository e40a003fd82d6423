/*
 * Maps rule-file type numbers to the lists in RuleLists and turns raw rule-file lines into
 * entries.
 */
#include "engine/core/rule_lists.h"

namespace varnguard {

RuleList* RuleLists::ListForFileType(int file_type) {
  switch (file_type) {
    case 1: return &arrGetDna;
    case 2: return &arrGetKeyb;
    case 3: return &arrGetKeyc;
    case 4: return &arrKeySql;
    case 5: return &arrScriptName;
    case 6: return &arrBlockIp;
    case 7: return &arrKeyFilePath;
    case 101: return &arrPostDna;
    case 102: return &arrPostKeyb;
    case 103: return &arrPostKeyc;
    case 104: return &arrPostIp;
    case 201: return &arrPageDn;
    case 202: return &arrPageScript;
    default: return nullptr;
  }
}

std::string NormalizeRuleLine(std::string_view line) {
  std::string entry;
  entry.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') continue;
    // Only an adjacent A1 A1 pair is dropped and a lone A1 byte is kept; "a \xA1\xA1b" becomes
    // "ab".
    if (line[i] == '\xA1' && i + 1 < line.size() && line[i + 1] == '\xA1') {
      ++i;
      continue;
    }
    entry.push_back(line[i]);
  }
  return entry;
}

// Applied after normalizing, so "; x" becomes ";x" and is rejected, as is any one-byte entry.
bool IsRuleEntry(std::string_view entry) { return entry.size() >= 2 && entry.front() != ';'; }

}  // namespace varnguard
