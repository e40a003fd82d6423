#include "engine/core/list_matcher.h"

#include <algorithm>
#include <unordered_map>

#include "common/ascii.h"
#include "engine/core/pattern_set.h"
#include "engine/core/wild_match.h"

namespace varnguard {
namespace {

// Literals are cut to this many bytes: Vectorscan refuses long expressions,
// and a longer literal would find hardly fewer candidates.  An entry whose
// literal was cut is confirmed with EntryMatches like a wildcard entry.
constexpr std::size_t kMaxLiteralBytes = 256;

bool IsWildcardRule(EntryRule rule) {
  return rule == EntryRule::kWildcard || rule == EntryRule::kWildcardIgnoringCase;
}

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `literal` as an expression that matches exactly its bytes: letters and
// digits stand for themselves, every other byte is written as "\xHH", so no
// byte can be read as syntax.
std::string LiteralExpression(std::string_view literal) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string expression;
  expression.reserve(literal.size() * 2);
  for (char c : literal) {
    if (IsLetterOrDigit(c)) {
      expression.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      expression += "\\x";
      expression.push_back(kHex[byte >> 4]);
      expression.push_back(kHex[byte & 15]);
    }
  }
  return expression;
}

// The longest run of bytes other than "*" and "?" in a wildcard pattern (the
// first of equal ones).  Any text the pattern matches holds it, in the
// pattern's letter case or, when case is ignored, in some case.
std::string_view LongestPlainRun(std::string_view pattern) {
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '?') {
      if (i - start > best.size()) best = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

}  // namespace

bool EntryMatches(EntryRule rule, std::string_view entry, std::string_view text) {
  switch (rule) {
    case EntryRule::kWildcard: return vgdWildMatch(entry, text);
    case EntryRule::kWildcardIgnoringCase: return WildMatchIgnoringCase(entry, text);
    case EntryRule::kSubstring: return text.find(entry) != std::string_view::npos;
    case EntryRule::kLoweredSubstring:
      return text.find(AsciiLower(entry)) != std::string_view::npos;
    case EntryRule::kEqualIgnoringCase: return EqualsIgnoreAsciiCase(entry, text);
  }
  return false;
}

// The compiled form.  Literal i of `set` belongs to the entries
// owners[owner_start[i] .. owner_start[i + 1]), ascending.
struct ListMatcher::Compiled {
  std::size_t entries = 0;
  std::unique_ptr<PatternSet> set;
  std::vector<unsigned> owner_start;
  std::vector<unsigned> owners;
  // True when an occurrence of its literal only makes an entry a candidate,
  // to be tried with EntryMatches (wildcard lists); keywords are tried only
  // when they are longer than their literal.
  bool confirm = false;
  // Entries with nothing to look for: tried on every text.
  std::vector<unsigned> unfiltered;
  // Lists compared whole: the entries lower-cased, each with the indices of
  // the entries that read so, ascending.
  std::unordered_map<std::string, std::vector<unsigned>> whole;
};

ListMatcher::ListMatcher(const RuleList& list, EntryRule rule) : list_(list), rule_(rule) {}

ListMatcher::~ListMatcher() = default;

void ListMatcher::Reset() { compiled_.reset(); }

std::size_t ListMatcher::compiled_entries() const { return compiled_ ? compiled_->entries : 0; }

std::size_t ListMatcher::database_bytes() const {
  return compiled_ && compiled_->set ? compiled_->set->database_bytes() : 0;
}

bool ListMatcher::Compile(std::string* error) {
  compiled_.reset();
  auto compiled = std::make_unique<Compiled>();
  compiled->entries = list_.size();

  if (rule_ == EntryRule::kEqualIgnoringCase) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      compiled->whole[AsciiLower(list_[i])].push_back(static_cast<unsigned>(i));
    }
    compiled_ = std::move(compiled);
    return true;
  }

  // The literal each entry is found by; equal literals share one pattern.
  const bool ignore_case = rule_ == EntryRule::kWildcardIgnoringCase;
  compiled->confirm = IsWildcardRule(rule_);
  std::unordered_map<std::string, unsigned> literal_ids;
  std::vector<std::vector<unsigned>> owners;
  std::vector<PatternSet::Pattern> patterns;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    std::string literal(
        (IsWildcardRule(rule_) ? LongestPlainRun(list_[i]) : std::string_view(list_[i]))
            .substr(0, kMaxLiteralBytes));
    if (ignore_case || rule_ == EntryRule::kLoweredSubstring) literal = AsciiLower(literal);
    // Vectorscan misses a one-byte literal that sits past the first few
    // dozen bytes of a text (seen with libvectorscan 5.4 here: "x" after 90
    // bytes is not reported), so such entries are compared one by one, like
    // entries without a literal.
    if (literal.size() < 2) {
      compiled->unfiltered.push_back(static_cast<unsigned>(i));
      continue;
    }
    const auto [at, added] = literal_ids.try_emplace(literal, static_cast<unsigned>(owners.size()));
    if (added) {
      owners.emplace_back();
      patterns.push_back({LiteralExpression(literal), at->second,
                          PatternSet::kSingleMatch | (ignore_case ? PatternSet::kCaseless : 0u)});
    }
    owners[at->second].push_back(static_cast<unsigned>(i));
  }
  if (!patterns.empty()) {
    std::string reason;
    compiled->set = PatternSet::Compile(patterns, &reason);
    if (!compiled->set) {
      if (error) *error = reason;
      return false;
    }
  }
  compiled->owner_start.reserve(owners.size() + 1);
  compiled->owner_start.push_back(0);
  for (const std::vector<unsigned>& entries : owners) {
    compiled->owners.insert(compiled->owners.end(), entries.begin(), entries.end());
    compiled->owner_start.push_back(static_cast<unsigned>(compiled->owners.size()));
  }
  compiled_ = std::move(compiled);
  return true;
}

std::vector<std::size_t> ListMatcher::Walk(std::initializer_list<std::string_view> texts) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    for (std::string_view text : texts) {
      if (EntryMatches(rule_, list_[i], text)) {
        found.push_back(i);
        break;
      }
    }
  }
  return found;
}

std::vector<std::size_t> ListMatcher::Matching(
    std::initializer_list<std::string_view> texts) const {
  const Compiled* compiled = compiled_.get();
  // A list that has changed since it was compiled is walked.
  if (!compiled || compiled->entries != list_.size()) return Walk(texts);

  std::vector<std::size_t> found;
  if (rule_ == EntryRule::kEqualIgnoringCase) {
    for (std::string_view text : texts) {
      const auto at = compiled->whole.find(AsciiLower(text));
      if (at != compiled->whole.end())
        found.insert(found.end(), at->second.begin(), at->second.end());
    }
  } else {
    std::vector<unsigned> literals;
    for (std::string_view text : texts) {
      // An entry with a literal cannot match a text too short to hold it.
      if (compiled->set && !text.empty()) {
        if (!compiled->set->MatchingIds(text, &literals)) return Walk(texts);
        for (unsigned literal : literals) {
          for (unsigned k = compiled->owner_start[literal]; k < compiled->owner_start[literal + 1];
               ++k) {
            const unsigned entry = compiled->owners[k];
            if ((!compiled->confirm && list_[entry].size() <= kMaxLiteralBytes) ||
                EntryMatches(rule_, list_[entry], text)) {
              found.push_back(entry);
            }
          }
        }
      }
      for (unsigned entry : compiled->unfiltered) {
        if (EntryMatches(rule_, list_[entry], text)) found.push_back(entry);
      }
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<std::size_t> ListMatcher::First(std::string_view text) const {
  const std::vector<std::size_t> found = Matching({text});
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<ListMatcher::Visit> ListMatcher::Visits(std::initializer_list<std::string_view> texts,
                                                    bool walk) const {
  std::vector<Visit> visits;
  if (walk) {
    visits.reserve(list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) {
      bool matched = false;
      for (std::string_view text : texts) {
        if (EntryMatches(rule_, list_[i], text)) {
          matched = true;
          break;
        }
      }
      visits.push_back(Visit{i, list_[i], matched});
    }
    return visits;
  }
  const std::vector<std::size_t> found = Matching(texts);
  visits.reserve(found.size());
  for (std::size_t i : found) visits.push_back(Visit{i, list_[i], true});
  return visits;
}

ListMatchers::ListMatchers(const RuleLists& lists)
    : keysql(lists.arrKeySql, EntryRule::kWildcardIgnoringCase),
      script_name(lists.arrScriptName, EntryRule::kEqualIgnoringCase),
      block_ip(lists.arrBlockIp, EntryRule::kWildcard),
      keyfilepath(lists.arrKeyFilePath, EntryRule::kWildcardIgnoringCase),
      get_dna(lists.arrGetDna, EntryRule::kEqualIgnoringCase),
      get_keyb(lists.arrGetKeyb, EntryRule::kSubstring),
      get_keyc(lists.arrGetKeyc, EntryRule::kSubstring),
      post_dna(lists.arrPostDna, EntryRule::kEqualIgnoringCase),
      post_keyb(lists.arrPostKeyb, EntryRule::kLoweredSubstring),
      post_keyc(lists.arrPostKeyc, EntryRule::kLoweredSubstring),
      post_ip(lists.arrPostIp, EntryRule::kWildcard),
      page_dn(lists.arrPageDn, EntryRule::kEqualIgnoringCase),
      page_script(lists.arrPageScript, EntryRule::kEqualIgnoringCase) {}

std::array<ListMatchers::Named, 13> ListMatchers::All() {
  return {{
      {"keysql.txt", &keysql},
      {"ScriptName.txt", &script_name},
      {"BlockIp.txt", &block_ip},
      {"keyfilepath.txt", &keyfilepath},
      {"getdna.txt", &get_dna},
      {"getkeyb.txt", &get_keyb},
      {"getkeyc.txt", &get_keyc},
      {"postdna.txt", &post_dna},
      {"postkeyb.txt", &post_keyb},
      {"postkeyc.txt", &post_keyc},
      {"postip.txt", &post_ip},
      {"pagedn.txt", &page_dn},
      {"pagescript.txt", &page_script},
  }};
}

std::size_t ListMatchers::database_bytes() const {
  std::size_t bytes = 0;
  for (const Named& named : const_cast<ListMatchers*>(this)->All()) {
    bytes += named.matcher->database_bytes();
  }
  return bytes;
}

}  // namespace varnguard
