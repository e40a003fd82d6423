// The wildcard matcher against a plain backtracking-free reference (a table
// of which pattern prefix matches which text prefix): the matcher takes
// every segment at its leftmost place, and this checks that doing so never
// loses or invents a match, with and without letter case.
//
// Input: the pattern, a NUL byte, the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "engine/core/wild_match.h"
#include "fuzz/fuzz_check.h"

namespace {

bool Reference(std::string_view pattern, std::string_view text) {
  // row[j]: pattern[0, i) matches text[0, j).
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1);
  row[0] = 1;
  for (const char p : pattern) {
    next.assign(text.size() + 1, 0);
    if (p == '*') {
      char any = 0;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        any |= row[j];
        next[j] = any;
      }
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) {
        next[j] = row[j - 1] && (p == '?' || p == text[j - 1]);
      }
    }
    row.swap(next);
  }
  return row[text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = input.substr(nul + 1);
  // The reference costs pattern times text.
  if (pattern.size() * (text.size() + 1) > 1 << 20) return 0;

  FUZZ_CHECK(varnguard::vgdWildMatch(pattern, text) == Reference(pattern, text));
  const std::string lower_pattern = varnguard::AsciiLower(pattern);
  const std::string lower_text = varnguard::AsciiLower(text);
  FUZZ_CHECK(varnguard::WildMatchIgnoringCase(pattern, text) ==
             Reference(lower_pattern, lower_text));
  return 0;
}
