/*
 * Trims and lower-cases a path, finds its last dot, and looks up rule entries by case-insensitive
 * equality.
 */
#include "engine/filter/script_type.h"

#include "common/ascii.h"

namespace varnguard {

ScriptType FindScriptType(std::string_view path) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const std::size_t begin = path.find_first_not_of(kWhiteSpace);
  ScriptType result;
  if (begin != std::string_view::npos) {
    const std::size_t end = path.find_last_not_of(kWhiteSpace);
    // " A.ASP " becomes "a.asp" with dot 1; an all-blank path leaves trimmed empty and dot -1.
    result.trimmed = AsciiLower(path.substr(begin, end - begin + 1));
  }
  const std::size_t dot = result.trimmed.rfind('.');
  result.dot = dot == std::string::npos ? -1 : static_cast<long>(dot);
  return result;
}

const std::string* FindIgnoringCase(const RuleList& list, std::string_view text) {
  for (const std::string& entry : list) {
    if (EqualsIgnoreAsciiCase(entry, text)) return &entry;
  }
  return nullptr;
}

}  // namespace varnguard
