// The thirteen rule lists and the two page texts, read from the install root
// when the engine loads and only read afterwards.
#ifndef VARNGUARD_ENGINE_CORE_RULE_LISTS_H_
#define VARNGUARD_ENGINE_CORE_RULE_LISTS_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard {

using RuleList = std::vector<std::string>;

// Each list holds ANSI (GBK) entries in file order, without duplicates.
struct RuleLists {
  RuleList arrKeySql;       // keysql.txt: wildcard patterns for path?query
  RuleList arrScriptName;   // ScriptName.txt: inspected script types (".asp")
  RuleList arrBlockIp;      // BlockIp.txt: wildcard patterns for refused clients
  RuleList arrKeyFilePath;  // keyfilepath.txt: wildcard patterns for physical paths
  RuleList arrGetDna;       // getdna.txt: hosts that skip URL/SQL and response rules
  RuleList arrGetKeyb;      // getkeyb.txt: response keywords that are logged
  RuleList arrGetKeyc;      // getkeyc.txt: response keywords that block
  RuleList arrPostDna;      // postdna.txt: hosts whose posts are not inspected
  RuleList arrPostKeyb;     // postkeyb.txt: POST keywords that are logged
  RuleList arrPostKeyc;     // postkeyc.txt: POST keywords that block
  RuleList arrPostIp;       // postip.txt: wildcard patterns for the POST address check
  RuleList arrPageDn;       // pagedn.txt: hosts for page decoration
  RuleList arrPageScript;   // pagescript.txt: script types for page decoration

  std::string strPageTop;   // pagetop.txt, each line followed by CR LF
  std::string strPageDown;  // pagedown.txt, likewise

  // The list a rule-file type number selects, or nullptr for an unknown one.
  RuleList* ListForFileType(int file_type);
};

struct RuleFile {
  std::string_view name;  // inside the install root
  int file_type;
};

// The rule files in the order the engine reads them.
inline constexpr std::array<RuleFile, 13> kRuleFiles = {{
    {"keysql.txt", 4},
    {"ScriptName.txt", 5},
    {"BlockIp.txt", 6},
    {"keyfilepath.txt", 7},
    {"getdna.txt", 1},
    {"getkeyb.txt", 2},
    {"getkeyc.txt", 3},
    {"postdna.txt", 101},
    {"postkeyb.txt", 102},
    {"postkeyc.txt", 103},
    {"postip.txt", 104},
    {"pagedn.txt", 201},
    {"pagescript.txt", 202},
}};

inline constexpr std::string_view kPageTopFile = "pagetop.txt";
inline constexpr std::string_view kPageDownFile = "pagedown.txt";

// The entry a rule-file line stands for: every space and every full-width
// space (GBK A1 A1) removed wherever it stands.  Whether it is kept is up to
// IsRuleEntry.
std::string NormalizeRuleLine(std::string_view line);
// An entry of at least two bytes that does not start with ';'.
bool IsRuleEntry(std::string_view entry);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_RULE_LISTS_H_
