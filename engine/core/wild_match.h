// The wildcard matcher of every pattern rule.
#ifndef VARNGUARD_ENGINE_CORE_WILD_MATCH_H_
#define VARNGUARD_ENGINE_CORE_WILD_MATCH_H_

#include <string_view>

namespace varnguard {

// True when the whole `text` matches the whole `pattern`.  In the pattern "*"
// stands for any run of bytes (the empty one too) and "?" for exactly one
// byte; every other byte stands for itself, case included (callers lower-case
// both sides where a rule ignores case).  "?" and "*" in the text are
// ordinary bytes; "?" matches half of a double-byte character.
bool vgdWildMatch(std::string_view pattern, std::string_view text);

// vgdWildMatch of the pattern and the text both lower-cased (A-Z to a-z on
// every byte), without making lower-cased copies.
bool WildMatchIgnoringCase(std::string_view pattern, std::string_view text);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_WILD_MATCH_H_
