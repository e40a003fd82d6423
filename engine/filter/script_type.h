// The script type of a path: the text from its last "." to its end.
#ifndef VARNGUARD_ENGINE_FILTER_SCRIPT_TYPE_H_
#define VARNGUARD_ENGINE_FILTER_SCRIPT_TYPE_H_

#include <string>
#include <string_view>

#include "engine/core/rule_lists.h"

namespace varnguard {

struct ScriptType {
  std::string trimmed;        // the path lower-cased and trimmed of white space
  long dot = -1;              // position of its last "." (-1: none)
  std::string_view type() const {
    return dot < 0 ? std::string_view() : std::string_view(trimmed).substr(static_cast<std::size_t>(dot));
  }
  // A usable type: a "." after the first character.
  bool found() const { return dot >= 1; }
};

// Lower-cases `path`, trims white space at both ends and finds its last ".".
ScriptType FindScriptType(std::string_view path);

// The entry of `list` equal to `text` ignoring ASCII case, or nullptr.
const std::string* FindIgnoringCase(const RuleList& list, std::string_view text);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_FILTER_SCRIPT_TYPE_H_
