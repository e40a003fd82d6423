// Lookups in the rule lists, compiled once when the engine loads.
//
// Every hook asks a list the same question: which entries match this text,
// in list order.  Walking the list answers it at a cost that grows with the
// list.  A ListMatcher answers it from a compiled form whose cost per text
// hardly grows, and gives exactly the walk's answer:
//   - wildcard lists: an entry can only match a text that holds its longest
//     run of plain bytes (the bytes between its "*" and "?"), so the runs of
//     all entries are compiled into one PatternSet; a scan names the entries
//     whose run occurs, and only those are tried with the wildcard matcher
//     itself;
//   - keyword lists: the keywords themselves are the compiled literals, and
//     an occurrence is a match (a keyword too long for one literal is found
//     by its start and then searched for whole);
//   - lists compared whole (hosts, script types): a hash of the entries
//     lower-cased.
// Entries without a plain byte (only "*" and "?") and empty keywords have
// nothing to look for; they are tried on every text.  Where no compiled form
// can be had (Vectorscan refuses the list, a scan finds no scratch space) the
// list is walked: the answer stays the same, only its cost grows.
//
// Lifetime: built by the engine after it has read the lists, then read-only;
// any number of threads may ask at once.  The matcher refers to its list,
// which must outlive it and must not change while a compiled form is in use
// (Reset returns to walking).
#ifndef VARNGUARD_ENGINE_CORE_LIST_MATCHER_H_
#define VARNGUARD_ENGINE_CORE_LIST_MATCHER_H_

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rule_lists.h"

namespace varnguard {

// How an entry is compared with a text: each is what the hooks have always
// done, entry by entry.
enum class EntryRule {
  kWildcard,              // vgdWildMatch(entry, text): client addresses
  kWildcardIgnoringCase,  // WildMatchIgnoringCase(entry, text): URL/SQL and file-path rules
  kSubstring,             // the text holds the entry: response keywords
  kLoweredSubstring,      // the text holds the entry with A-Z lower-cased: POST keywords
  kEqualIgnoringCase,     // EqualsIgnoreAsciiCase(entry, text): hosts, script types
};

// The comparison of one entry with one text, as the walk makes it.
bool EntryMatches(EntryRule rule, std::string_view entry, std::string_view text);

class ListMatcher {
 public:
  // `list` must outlive the matcher.  The matcher walks until Compile.
  ListMatcher(const RuleList& list, EntryRule rule);
  ~ListMatcher();
  ListMatcher(const ListMatcher&) = delete;
  ListMatcher& operator=(const ListMatcher&) = delete;

  // Builds the compiled form of the list as it is now.  Returns false, with
  // the reason in `*error`, when Vectorscan refuses it; the list is then
  // walked.  An empty list needs no compiled form and returns true.
  bool Compile(std::string* error);
  // Drops the compiled form: the list is walked until the next Compile.
  void Reset();

  // The indices of the entries that match at least one of `texts`,
  // ascending (list order).
  std::vector<std::size_t> Matching(std::initializer_list<std::string_view> texts) const;
  // The first entry in list order that matches `text`.
  std::optional<std::size_t> First(std::string_view text) const;

  // One entry as a hook goes through the list.
  struct Visit {
    std::size_t index;
    const std::string& entry;
    bool matched;
  };
  // The entries a hook goes through, in list order: with `walk` every entry
  // with whether it matches (so a debug narration can still read entry by
  // entry), without it only the matching entries.
  std::vector<Visit> Visits(std::initializer_list<std::string_view> texts, bool walk) const;

  const RuleList& list() const { return list_; }
  EntryRule rule() const { return rule_; }
  // True while a compiled form answers; false while the list is walked.
  bool compiled() const { return compiled_ != nullptr; }
  // The number of entries the compiled form was built from (0 while walked).
  std::size_t compiled_entries() const;
  // Bytes of the Vectorscan database (0 when there is none).
  std::size_t database_bytes() const;

 private:
  struct Compiled;

  std::vector<std::size_t> Walk(std::initializer_list<std::string_view> texts) const;

  const RuleList& list_;
  EntryRule rule_;
  std::unique_ptr<const Compiled> compiled_;
};

// One matcher for each rule list the hooks look things up in.
struct ListMatchers {
  explicit ListMatchers(const RuleLists& lists);

  ListMatcher keysql;
  ListMatcher script_name;
  ListMatcher block_ip;
  ListMatcher keyfilepath;
  ListMatcher get_dna;
  ListMatcher get_keyb;
  ListMatcher get_keyc;
  ListMatcher post_dna;
  ListMatcher post_keyb;
  ListMatcher post_keyc;
  ListMatcher post_ip;
  ListMatcher page_dn;
  ListMatcher page_script;

  struct Named {
    std::string_view file;  // the rule file of the list
    ListMatcher* matcher;
  };
  // Every matcher, in the order of kRuleFiles.
  std::array<Named, 13> All();
  // Bytes of all the Vectorscan databases.
  std::size_t database_bytes() const;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_LIST_MATCHER_H_
