// A compiled rule list against the walk: whatever the entries and the text,
// the compiled form names exactly the entries that comparing entry by entry
// names, in the same order.
//
// Input: a first byte choosing the comparison, then lines; the lines before
// an empty one are the list's entries, the rest the texts to look up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/list_matcher.h"
#include "fuzz/fuzz_check.h"

using namespace varnguard;

namespace {

constexpr EntryRule kRules[] = {EntryRule::kWildcard, EntryRule::kWildcardIgnoringCase,
                                EntryRule::kSubstring, EntryRule::kLoweredSubstring,
                                EntryRule::kEqualIgnoringCase};
// Entries of one list at most: compiling costs time per entry.
constexpr std::size_t kMaxEntries = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const EntryRule rule = kRules[data[0] % std::size(kRules)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  RuleList list;
  std::vector<std::string_view> texts;
  bool in_texts = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!in_texts && line.empty()) {
      in_texts = true;
    } else if (in_texts) {
      texts.push_back(line);
    } else if (list.size() < kMaxEntries) {
      list.emplace_back(line);
    }
  }
  if (texts.empty()) texts.push_back({});

  ListMatcher walked(list, rule);
  ListMatcher compiled(list, rule);
  std::string error;
  if (!compiled.Compile(&error)) return 0;  // refused: it walks, nothing to compare

  for (const std::string_view text : texts) {
    const std::vector<std::size_t> expected = walked.Matching({text});
    FUZZ_CHECK(compiled.Matching({text}) == expected);
    const auto first = compiled.First(text);
    FUZZ_CHECK(first.has_value() == !expected.empty());
    FUZZ_CHECK(!first || *first == expected.front());
    const auto visits = compiled.Visits({text}, false);
    FUZZ_CHECK(visits.size() == expected.size());
    for (std::size_t i = 0; i < visits.size(); ++i) {
      FUZZ_CHECK(visits[i].index == expected[i] && visits[i].matched);
    }
  }
  if (texts.size() >= 2) {
    FUZZ_CHECK(compiled.Matching({texts[0], texts[1]}) == walked.Matching({texts[0], texts[1]}));
  }
  return 0;
}
