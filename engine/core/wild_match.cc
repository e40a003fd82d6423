#include "engine/core/wild_match.h"

#include <cstddef>

namespace varnguard {

bool vgdWildMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  const auto pattern_is = [&](char c) { return p < pattern.size() && pattern[p] == c; };
  const auto pattern_matches_text = [&] {
    return p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?');
  };

  // Up to the first "*", pattern and text go in step.
  while (t < text.size() && !pattern_is('*')) {
    if (!pattern_matches_text()) return false;
    ++p;
    ++t;
  }

  // From there on, a mismatch goes back to just after the last "*" and lets
  // that "*" take one more byte of the text.
  std::size_t star_p = 0, star_t = 0;
  while (t < text.size()) {
    if (pattern_is('*')) {
      if (++p == pattern.size()) return true;
      star_p = p;
      star_t = t + 1;
    } else if (pattern_matches_text()) {
      ++p;
      ++t;
    } else {
      p = star_p;
      t = star_t++;
    }
  }

  while (pattern_is('*')) ++p;
  return p == pattern.size();
}

}  // namespace varnguard
