// The script type of a path: the text from its last "." to its end.
#ifndef VARNGUARD_ENGINE_CORE_SCRIPT_TYPE_H_
#define VARNGUARD_ENGINE_CORE_SCRIPT_TYPE_H_

#include <string>
#include <string_view>

#include "engine/core/engine.h"
#include "engine/core/rule_lists.h"

namespace varnguard {

struct ScriptType {
  std::string trimmed;  // the path lower-cased and trimmed of white space
  long dot = -1;        // position of its last "." (-1: none)
  std::string_view type() const {
    return dot < 0 ? std::string_view()
                   : std::string_view(trimmed).substr(static_cast<std::size_t>(dot));
  }
  // A usable type: a "." after the first character.
  bool found() const { return dot >= 1; }
};

// Lower-cases `path`, trims white space at both ends and finds its last "."
// (the filter's reading of the physical path).
ScriptType FindScriptType(std::string_view path);

// The extension's reading of a translated path: lower-cased, not trimmed,
// from its last "." on, or the whole path when there is no "." after the
// first character.  *dot receives the position of the "." (-1: none).
std::string ExtensionScriptType(std::string_view path, long* dot);

// True when the list of `types` holds `type` ignoring ASCII case.  With
// `routine` given ("OnUrlMap", "Extension", ...) and the debug log on, each
// entry tried writes its debug line, "<routine> - 查询到脚本，strScript =
// <entry>" for the one found and "<routine> - 未查询到脚本，继续判断，strScript =
// <entry>" for the others.
bool ListHoldsScriptType(Engine& engine, const char* routine, const ListMatcher& types,
                         std::string_view type);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_SCRIPT_TYPE_H_
