// The protection layer's rules: read from text files of the install root,
// one class a file, compiled into one pattern set per kind of input, and
// matched against the normal form of every input of a request.
//
// A rule line is "<id> <targets> <expression>":
//   - id: letters, digits, "-" and "_"; the class is the id up to its first
//     "-" ("sqli-101" is of class sqli);
//   - targets: where the rule looks, comma-separated: path, args (query and
//     form values), names (argument, cookie and JSON key names), cookies,
//     headers (User-Agent included), ua (User-Agent only), body (a body of
//     another type, whole), filename, files (the start of uploaded files),
//     text (form values with only their letters, digits and CJK characters
//     left: spam), shell (path, args, cookies, headers and body in their
//     shell form: see ShellForm), or all (path, args, names, cookies,
//     headers, body);
//   - expression: a regular expression (Vectorscan syntax: no back
//     references, no look-around) over the normal form, which is lower-case.
// Lines starting with ";" or "#" and empty lines are skipped.
//
// Lifetime: built while the engine loads, then read-only; Inspect runs on
// any number of threads at once.
#ifndef VARNGUARD_ENGINE_PROTECT_RULES_H_
#define VARNGUARD_ENGINE_PROTECT_RULES_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/pattern_set.h"
#include "engine/protect/inputs.h"

namespace varnguard::protect {

// Target bits.
enum Target : unsigned {
  kTargetPath = 1u << 0,
  kTargetArgs = 1u << 1,
  kTargetNames = 1u << 2,
  kTargetCookies = 1u << 3,
  kTargetHeaders = 1u << 4,
  kTargetUserAgent = 1u << 5,
  kTargetBody = 1u << 6,
  kTargetFileName = 1u << 7,
  kTargetFiles = 1u << 8,
  kTargetText = 1u << 9,
  kTargetShell = 1u << 10,
};

struct Rule {
  std::string id;
  unsigned targets = 0;
  std::string expression;
  std::string source;  // "protect_sqli.txt:12"
  std::string detail;  // for rules made from a keyword list: the keyword
  std::string klass() const { return id.substr(0, id.find('-')); }
};

// What a rule found.
struct Finding {
  std::string rule_id;
  std::string klass;
  std::string detail;    // the keyword of a keyword rule, else empty
  std::string location;  // "args.id"
  Where where = Where::kPath;
  std::string excerpt;  // the normal form around the match, at most kExcerptBytes
};
inline constexpr std::size_t kExcerptBytes = 120;

// Reads the rule lines of `text`; `source` names the file in problems
// ("protect_sqli.txt").  A line that is not a rule adds a problem and is
// skipped.
void ParseRules(std::string_view text, std::string_view source, std::vector<Rule>* rules,
                std::vector<std::string>* problems);

// A rule for each keyword (UTF-8), matched in the spam form of form values:
// "spam-keyword" with the keyword as its detail.  Keywords whose spam form is
// shorter than two bytes are left out.
std::vector<Rule> KeywordRules(const std::vector<std::string>& keywords);

class RuleSet {
 public:
  // Compiles `rules` less those whose id is in `off`.  A rule that does not
  // compile, or repeats an id, adds a problem and is left out.  Never null;
  // a set without rules finds nothing.
  static std::unique_ptr<RuleSet> Build(std::vector<Rule> rules,
                                        const std::vector<std::string>& off,
                                        std::vector<std::string>* problems);

  // The first rule that matches an input, inputs in order.  `*failed` is set
  // when a scan could not run (the caller fails closed).
  std::optional<Finding> Inspect(const Inputs& inputs, bool* failed) const;

  std::size_t rule_count() const { return rules_.size(); }
  const std::vector<Rule>& rules() const { return rules_; }
  std::size_t database_bytes() const;

 private:
  RuleSet() = default;
  // Scans `text` in the set of `slot` for a rule whose targets meet
  // `targets`; fills *finding on a match.
  bool Scan(std::size_t slot, unsigned targets, std::string_view text, const Input& input,
            std::optional<Finding>* finding, bool* failed) const;

  std::vector<Rule> rules_;
  // One set per form of a value: the normal form (every rule of a place),
  // the spam form, the shell form and the start of a file.  A match in the
  // normal set counts only when its rule looks at the input's place, so one
  // compile serves every place.
  static constexpr std::size_t kNormalSlot = 0;
  static constexpr std::size_t kTextSlot = 1;
  static constexpr std::size_t kShellSlot = 2;
  static constexpr std::size_t kFilesSlot = 3;
  std::array<std::unique_ptr<PatternSet>, 4> sets_;
};

}  // namespace varnguard::protect

#endif  // VARNGUARD_ENGINE_PROTECT_RULES_H_
