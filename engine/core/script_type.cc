/*
 * Finds the lower-cased script type of a path, with one reading for the filter and one for the
 * extension, and checks a type against a list.
 */
#include "engine/core/script_type.h"

#include "common/ascii.h"

namespace varnguard {

ScriptType FindScriptType(std::string_view path) {
  ScriptType result;
  // Trimming comes before the search, so dot indexes trimmed, not path.
  result.trimmed = AsciiLower(TrimAsciiWhiteSpace(path));
  const std::size_t dot = result.trimmed.rfind('.');
  result.dot = dot == std::string::npos ? -1 : static_cast<long>(dot);
  return result;
}

std::string ExtensionScriptType(std::string_view path, long* dot) {
  const std::string lower = AsciiLower(path);
  const std::size_t at = lower.rfind('.');
  *dot = at == std::string::npos ? -1 : static_cast<long>(at);
  // No "." or a "." at position 0 returns the whole path, so ".asp" gives ".asp". "a.b.asp" gives
  // ".asp" with *dot 3.
  return *dot < 1 ? lower : lower.substr(at);
}

bool ListHoldsScriptType(Engine& engine, const char* routine, const ListMatcher& types,
                         std::string_view type) {
  // Without a routine, or with debug off, the matcher's First lookup decides. Otherwise the list
  // is walked entry by entry so that each try can be logged.
  if (routine == nullptr || !engine.debug_enabled()) return types.First(type).has_value();
  for (const std::string& entry : types.list()) {
    if (EqualsIgnoreAsciiCase(entry, type)) {
      engine.Debugf("%s - 查询到脚本，strScript = %s", routine, entry.c_str());
      return true;
    }
    engine.Debugf("%s - 未查询到脚本，继续判断，strScript = %s", routine, entry.c_str());
  }
  return false;
}

}  // namespace varnguard
