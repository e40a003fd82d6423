/*
 * Parses rule lines of the form "<id> <targets> <expression>" into Rule records, turns POST
 * keywords into literal rules, and builds a RuleSet that compiles one PatternSet per slot: normal
 * places, spam text, shell form and file data. A rule's index in rules_ is its pattern id, so a
 * hit maps back to its rule, and a rule whose targets span slots is compiled into each. Inspect
 * normalizes each input, then scans the normal form, the spam form of form values and the shell
 * form, and stops at the first finding. A failed scan makes it return nothing, with *failed set.
 */
#include "engine/protect/rules.h"

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "engine/protect/normalize.h"

namespace varnguard::protect {
namespace {

// "all" leaves out ua, filename, files, text and shell; a User-Agent input is still covered
// through headers.
constexpr unsigned kTargetAllPlaces =
    kTargetPath | kTargetArgs | kTargetNames | kTargetCookies | kTargetHeaders | kTargetBody;

struct TargetName {
  std::string_view name;
  unsigned bits;
};
constexpr TargetName kTargetNames_[] = {
    {"path", kTargetPath},       {"args", kTargetArgs},         {"names", kTargetNames},
    {"cookies", kTargetCookies}, {"headers", kTargetHeaders},   {"ua", kTargetUserAgent},
    {"body", kTargetBody},       {"filename", kTargetFileName}, {"files", kTargetFiles},
    {"text", kTargetText},       {"shell", kTargetShell},       {"all", kTargetAllPlaces},
};

// The targets a rule must have to stand for an input of `where`.
unsigned WhereTargets(Where where) {
  // A rule applies to an input when its targets share a bit with these. Example: a User-Agent
  // value is seen by "headers" and "ua" rules, a raw body by "args" and "body" rules, a form value
  // only by "args" rules.
  switch (where) {
    case Where::kPath: return kTargetPath;
    case Where::kQueryArg: return kTargetArgs;
    case Where::kArgName: return kTargetNames;
    case Where::kCookie: return kTargetCookies;
    case Where::kHeader: return kTargetHeaders;
    case Where::kUserAgent: return kTargetHeaders | kTargetUserAgent;
    case Where::kFormArg: return kTargetArgs;
    case Where::kRawBody: return kTargetArgs | kTargetBody;
    case Where::kFileName: return kTargetFileName;
    case Where::kFileData: return kTargetFiles;
  }
  // Reached only for a value outside the cases; 0 lets no rule apply.
  return 0;
}

// Text, shell and files are left out, since each has a slot of its own.
constexpr unsigned kNormalTargets = kTargetPath | kTargetArgs | kTargetNames | kTargetCookies |
                                    kTargetHeaders | kTargetUserAgent | kTargetBody |
                                    kTargetFileName;

// The targets whose rules go into the set of each slot.
unsigned SlotTargets(std::size_t slot) {
  // Any slot index past 2 gets the file targets.
  switch (slot) {
    case 0: return kNormalTargets;
    case 1: return kTargetText;
    case 2: return kTargetShell;
    default: return kTargetFiles;
  }
}

bool IsIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// These flags are used for every slot and for the lone compile that looks for a broken rule.
constexpr unsigned kRuleFlags =
    PatternSet::kCaseless | PatternSet::kDotAll | PatternSet::kSingleMatch;

// `text` as a regular expression that matches it literally.
std::string Literal(std::string_view text) {
  // Keeps lower-case letters, digits and every byte from 0x80 up, so a CJK keyword stays a plain
  // byte sequence; every other byte becomes \xHH, so no regex metacharacter survives. Example:
  // "a.b" gives "a\x2eb". Upper-case letters are escaped too, but the normalized input holds none.
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || u >= 0x80) {
      out.push_back(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// The part of `text` around the end of a match.
std::string Excerpt(std::string_view text, std::size_t end) {
  // The window puts the match end kExcerptBytes - 20 bytes in, leaving 20 bytes of context after
  // it, which needs kExcerptBytes of at least 20. Example, were it 100: end 500 gives start 420
  // and stop 520.
  end = std::min(end, text.size());
  std::size_t start = end > kExcerptBytes - 20 ? end - (kExcerptBytes - 20) : 0;
  // Never start inside a UTF-8 character.
  while (start > 0 && start < text.size() &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t stop = std::min(text.size(), start + kExcerptBytes);
  // Stepping the stop back keeps the last character whole; stop > start keeps the window from
  // turning negative.
  while (stop < text.size() && stop > start &&
         (static_cast<unsigned char>(text[stop]) & 0xC0) == 0x80) {
    --stop;
  }
  return std::string(text.substr(start, stop - start));
}

}  // namespace

void ParseRules(std::string_view text, std::string_view source, std::vector<Rule>* rules,
                std::vector<std::string>* problems) {
  std::size_t line_number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimAsciiWhiteSpace(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_number;
    if (line_number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line = line.substr(3);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::string where = std::string(source) + ":" + std::to_string(line_number);
    const std::size_t id_end = line.find_first_of(" \t");
    const std::string_view id = line.substr(0, id_end);
    const std::string_view rest = id_end == std::string_view::npos
                                      ? std::string_view()
                                      : TrimAsciiWhiteSpace(line.substr(id_end));
    const std::size_t targets_end = rest.find_first_of(" \t");
    const std::string_view targets = rest.substr(0, targets_end);
    const std::string_view expression = targets_end == std::string_view::npos
                                            ? std::string_view()
                                            : TrimAsciiWhiteSpace(rest.substr(targets_end));
    // A line with only an id and targets has an empty expression and is rejected here; when an
    // expression exists, the targets field cannot be empty.
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdCharacter) || expression.empty()) {
      problems->push_back(where + ": not \"<id> <targets> <expression>\"");
      continue;
    }
    Rule rule;
    rule.id = AsciiLower(id);
    rule.expression = std::string(expression);
    rule.source = where;
    bool bad_target = false;
    // The <= bound reads the field after a trailing comma as an empty name, which is unknown and
    // rejects the rule. Example: "args," reports unknown target "".
    for (std::size_t t = 0; t <= targets.size();) {
      std::size_t comma = targets.find(',', t);
      if (comma == std::string_view::npos) comma = targets.size();
      const std::string name = AsciiLower(targets.substr(t, comma - t));
      t = comma + 1;
      const auto known = std::find_if(std::begin(kTargetNames_), std::end(kTargetNames_),
                                      [&](const TargetName& n) { return n.name == name; });
      if (known == std::end(kTargetNames_)) {
        problems->push_back(where + ": unknown target \"" + name + "\"");
        bad_target = true;
        break;
      }
      rule.targets |= known->bits;
    }
    // One unknown target drops the whole rule; known targets are ORed together.
    if (!bad_target) rules->push_back(std::move(rule));
  }
}

std::vector<Rule> KeywordRules(const std::vector<std::string>& keywords) {
  std::vector<Rule> rules;
  for (const std::string& keyword : keywords) {
    // The keyword goes through the same Normalize and SpamForm steps as form values, so both sides
    // meet in one form. Under 2 bytes is skipped, e.g. a single letter; one CJK character is 3
    // bytes and stays.
    const std::string form = SpamForm(Normalize(keyword));
    if (form.size() < 2) continue;
    Rule rule;
    rule.id = "spam-keyword";
    rule.targets = kTargetText;
    rule.expression = Literal(form);
    rule.source = "postkeyc.txt";
    rule.detail = keyword;
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::unique_ptr<RuleSet> RuleSet::Build(std::vector<Rule> rules,
                                        const std::vector<std::string>& off,
                                        std::vector<std::string>* problems) {
  std::unique_ptr<RuleSet> set(new RuleSet());
  std::set<std::string> off_ids;
  // Off ids are trimmed and lower-cased like parsed ids. An off id removes every rule of that id,
  // so "spam-keyword" removes all keyword rules.
  for (const std::string& id : off) off_ids.insert(AsciiLower(TrimAsciiWhiteSpace(id)));
  std::set<std::string> seen;
  for (Rule& rule : rules) {
    if (off_ids.count(rule.id)) continue;
    // Rules with a detail, the keyword rules, share one id and are all kept; any other repeated id
    // keeps only its first rule.
    if (rule.detail.empty() && !seen.insert(rule.id).second) {
      problems->push_back(rule.source + ": the id " + rule.id +
                          " is used before; the rule is left out");
      continue;
    }
    set->rules_.push_back(std::move(rule));
  }

  // Pattern ids are indices into rules_, and a slot with no rules stays null. It stops at the
  // first slot that fails, so earlier slots may already be compiled; the retry compiles them all
  // again.
  const auto compile_all = [&](std::string* error) {
    for (std::size_t slot = 0; slot < set->sets_.size(); ++slot) {
      std::vector<PatternSet::Pattern> patterns;
      for (std::size_t i = 0; i < set->rules_.size(); ++i) {
        if (set->rules_[i].targets & SlotTargets(slot)) {
          patterns.push_back({set->rules_[i].expression, static_cast<unsigned>(i), kRuleFlags});
        }
      }
      set->sets_[slot] = patterns.empty() ? nullptr : PatternSet::Compile(patterns, error);
      if (!patterns.empty() && !set->sets_[slot]) return false;
    }
    return true;
  };
  std::string error;
  if (compile_all(&error)) return set;

  // Some rule does not compile: find each one alone, leave it out, and
  // compile the rest.
  std::vector<Rule> good;
  for (Rule& rule : set->rules_) {
    std::string why;
    // Each rule is compiled alone; the text up to the first ": " of the error is cut off before it
    // is reported.
    if (PatternSet::Compile({{rule.expression, 0, kRuleFlags}}, &why, PatternSet::Cache::kPass)) {
      good.push_back(std::move(rule));
    } else {
      problems->push_back(rule.source + ": rule " + rule.id + " does not compile: " +
                          why.substr(why.find(": ") == std::string::npos ? 0 : why.find(": ") + 2));
    }
  }
  set->rules_ = std::move(good);
  // If the rules that compile alone still fail together, the set is emptied: every Scan then
  // returns false without failing, so nothing is found.
  if (!compile_all(&error)) {
    problems->push_back("the rules do not compile together: " + error);
    set->rules_.clear();
    for (auto& slot : set->sets_) slot.reset();
  }
  return set;
}

// One slot's set holds rules for several places, so the callback skips hits of rules without a bit
// of `targets` and lets the scan go on; the first accepted hit stops it. A false return from
// PatternSet::Scan counts as a failed scan: *failed is set and nothing is found. A null set or
// empty text finds nothing and does not fail.
bool RuleSet::Scan(std::size_t slot, unsigned targets, std::string_view text, const Input& input,
                   std::optional<Finding>* finding, bool* failed) const {
  const PatternSet* patterns = sets_[slot].get();
  if (!patterns || text.empty()) return false;
  unsigned hit = 0;
  std::size_t hit_end = 0;
  bool found = false;
  if (!patterns->Scan(text, [&](unsigned id, std::size_t end) {
        if ((rules_[id].targets & targets) == 0) return false;  // a rule of other places
        hit = id;
        hit_end = end;
        found = true;
        return true;
      })) {
    *failed = true;
    return false;
  }
  if (!found) return false;
  const Rule& rule = rules_[hit];
  Finding f;
  f.rule_id = rule.id;
  f.klass = rule.klass();
  f.detail = rule.detail;
  f.location = input.location;
  f.where = input.where;
  // The excerpt comes from the scanned form, not the raw value.
  f.excerpt = Excerpt(text, hit_end);
  *finding = std::move(f);
  return true;
}

// Inputs are scanned in order and the first finding is returned. normal, shell and the spam form
// each live in their own buffer, so building one never moves another that a later scan still
// reads.
std::optional<Finding> RuleSet::Inspect(const Inputs& inputs, bool* failed) const {
  *failed = false;
  std::optional<Finding> finding;
  // The forms of each value are built in these, whose memory serves every
  // input of the request.
  std::string normal_buffer;
  std::string shell_buffer;
  std::string form_buffer;
  for (const Input& input : inputs) {
    if (input.where == Where::kFileData) {
      // File content is binary: only its letters are folded.
      form_buffer.resize(input.value.size());
      char* end = form_buffer.data();
      for (char c : input.value) {
        *end = AsciiToLower(c);
        end += c != '\0';
      }
      form_buffer.resize(static_cast<std::size_t>(end - form_buffer.data()));
      if (Scan(kFilesSlot, kTargetFiles, form_buffer, input, &finding, failed)) return finding;
      if (*failed) return std::nullopt;
      continue;
    }
    const std::string_view normal = Normalize(input.value, &normal_buffer);
    // Only form values and raw bodies get the spam form; argument and file names get no shell
    // form; neither is built when its slot has no rules.
    const bool text_scan =
        (input.where == Where::kFormArg || input.where == Where::kRawBody) && sets_[kTextSlot];
    const bool shell_scan =
        input.where != Where::kArgName && input.where != Where::kFileName && sets_[kShellSlot];
    const std::string_view shell =
        shell_scan ? ShellForm(normal, &shell_buffer) : std::string_view();
    if (Scan(kNormalSlot, WhereTargets(input.where), normal, input, &finding, failed)) {
      return finding;
    }
    if (text_scan &&
        Scan(kTextSlot, kTargetText, SpamForm(normal, &form_buffer), input, &finding, failed)) {
      return finding;
    }
    if (shell_scan && Scan(kShellSlot, kTargetShell, shell, input, &finding, failed)) {
      return finding;
    }
    // A failure in one form does not stop the other forms of the same input, and a later finding
    // still wins; otherwise the failure ends the inspection before the next input.
    if (*failed) return std::nullopt;
  }
  return std::nullopt;
}

// Slots without rules add nothing.
std::size_t RuleSet::database_bytes() const {
  std::size_t bytes = 0;
  for (const auto& set : sets_) {
    if (set) bytes += set->database_bytes();
  }
  return bytes;
}

}  // namespace varnguard::protect
