/*
 * Builds the protection rule set from the install root's files and the POST keywords, and runs it
 * on requests. LoadRuleSet reads the class files, the local file, the off list and the keywords,
 * reports every problem to the event log and the engine, and Engine::LoadProtection keeps the
 * result on the engine. Per request, InScope decides whether inspection happens, HeadInputs and
 * BodyInputs turn the request into named inputs, and Inspect runs the engine's rule set over them.
 * FindingRule and FindingLogText format a finding for logs.
 */
#include "engine/protect/protection.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/ascii.h"
#include "engine/core/html.h"
#include "engine/core/script_type.h"
#include "platform/code_page.h"

namespace varnguard::protect {
namespace {

// Binary mode hands bytes such as a UTF-8 byte order mark to the parser unchanged; only a file
// that cannot be opened, or a hard read error, gives false.
bool ReadWholeFile(const std::filesystem::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  // Only badbit is checked, so an empty file still counts as read, with empty text.
  return !in.bad();
}

// Names are compared without regard to case; the "x-" entries are also caught by the prefix test
// in IsInspectedHeader.
constexpr std::string_view kInspectedHeaders[] = {
    "user-agent",  "referer",          "x-forwarded-for", "x-real-ip",
    "client-ip",   "true-client-ip",   "forwarded",       "via",
    "from",        "origin",           "content-type",    "accept-language",
    "x-client-ip", "x-forwarded-host", "x-original-url",  "x-rewrite-url",
};

}  // namespace

// The order matters: Build keeps the first rule of an id and drops later ones, so a class file
// wins over the local file. An unreadable class file is a problem; the local and off files are
// optional and skipped without a word.
std::unique_ptr<RuleSet> LoadRuleSet(Engine& engine) {
  std::vector<Rule> rules;
  std::vector<std::string> problems;
  for (std::string_view name : kClassRuleFiles) {
    std::string text;
    if (!ReadWholeFile(engine.RootFile(name), &text)) {
      problems.push_back(std::string(name) + ": cannot be read");
      continue;
    }
    ParseRules(text, name, &rules, &problems);
  }
  std::string text;
  if (ReadWholeFile(engine.RootFile(kLocalRuleFile), &text)) {
    ParseRules(text, kLocalRuleFile, &rules, &problems);
  }
  std::vector<std::string> off;
  if (ReadWholeFile(engine.RootFile(kRulesOffFile), &text)) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Lines are trimmed; blank lines and lines starting with ';' or '#' are comments. Build
      // lower-cases the ids again.
      const std::string_view id = TrimAsciiWhiteSpace(line);
      if (!id.empty() && id.front() != ';' && id.front() != '#') off.emplace_back(id);
    }
  }
  // The administrator's blocking POST keywords are also looked for in the
  // spam form of form values, so splitting a keyword does not hide it.
  if (engine.settings().blockpostkeyword == 1) {
    std::vector<std::string> keywords;
    for (const std::string& keyword : engine.lists().arrPostKeyc) {
      // The list holds keywords in the ANSI code page, while the normal form and the rules work in
      // UTF-8.
      keywords.push_back(platform::AnsiToUtf8(keyword));
    }
    for (Rule& rule : KeywordRules(keywords)) rules.push_back(std::move(rule));
  }
  // Build may add problems of its own (duplicate ids, rules that do not compile); every problem is
  // reported below, and the set is still returned.
  std::unique_ptr<RuleSet> set = RuleSet::Build(std::move(rules), off, &problems);
  for (const std::string& problem : problems) {
    engine.vgdwriteeventlog({"Varnguard - protection rules", platform::Utf8ToAnsi(problem), ""},
                            platform::EventType::kError, kEventEngine);
    engine.AddLoadProblem(false, "protection rules: " + problem);
  }
  return set;
}

// Anything but GET or HEAD, and any proxied request, is inspected. An empty path, one stat cannot
// read, or one that is not a regular file is inspected too. A regular file is skipped unless its
// script type is listed in arrScriptName. Example: GET of an existing a.jpg with no script type
// gives false; POST of it gives true.
bool InScope(const Engine& engine, std::string_view method, std::string_view physical_path,
             bool proxied) {
  if (!EqualsIgnoreAsciiCase(method, "GET") && !EqualsIgnoreAsciiCase(method, "HEAD")) return true;
  if (proxied) return true;
  struct stat st;
  const std::string path(physical_path);
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const ScriptType script = FindScriptType(physical_path);
  if (!script.found()) return false;
  for (const std::string& entry : engine.lists().arrScriptName) {
    if (EqualsIgnoreAsciiCase(entry, script.type())) return true;
  }
  return false;
}

bool IsInspectedHeader(std::string_view name) {
  // Needs more than two characters, so "x-" alone does not count; only the "x" is case-folded.
  if (name.size() > 2 && AsciiToLower(name[0]) == 'x' && name[1] == '-') return true;
  for (std::string_view header : kInspectedHeaders) {
    if (EqualsIgnoreAsciiCase(name, header)) return true;
  }
  return false;
}

// The path always comes first, even when empty. Lines are split on '\n'; trimming drops the '\r'
// of a CRLF line end; lines without a colon or with an empty value are skipped.
Inputs HeadInputs(std::string_view path, std::string_view query, std::string_view all_raw) {
  Inputs inputs;
  inputs.push_back(Input{Where::kPath, "path", std::string(path)});
  if (!query.empty()) ReadUrlencoded(query, "args", Where::kQueryArg, &inputs);
  for (std::size_t pos = 0; pos < all_raw.size();) {
    std::size_t end = all_raw.find('\n', pos);
    if (end == std::string_view::npos) end = all_raw.size();
    const std::string_view line = all_raw.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimAsciiWhiteSpace(line.substr(0, colon));
    const std::string_view value = TrimAsciiWhiteSpace(line.substr(colon + 1));
    if (value.empty()) continue;
    if (EqualsIgnoreAsciiCase(name, "cookie")) {
      ReadCookies(value, &inputs);
    } else if (IsInspectedHeader(name)) {
      // User-Agent gets its own place so "ua" rules can target it, while WhereTargets also lets
      // "headers" rules see it. The location is, for example, "header.x-forwarded-for", with the
      // name cut to kMaxNameInLocation.
      const bool ua = EqualsIgnoreAsciiCase(name, "user-agent");
      inputs.push_back(Input{ua ? Where::kUserAgent : Where::kHeader,
                             "header." + AsciiLower(name.substr(0, kMaxNameInLocation)),
                             std::string(value)});
    }
  }
  return inputs;
}

Inputs BodyInputs(const Engine& engine, std::string_view body, std::string_view content_type) {
  Inputs inputs;
  // substr keeps the whole body when the limit is at least its size; a limit of 0 reads nothing.
  const std::size_t limit = static_cast<std::size_t>(engine.settings().protectbody);
  ReadBody(body.substr(0, limit), content_type, &inputs);
  return inputs;
}

std::optional<Finding> Inspect(const Engine& engine, const Inputs& inputs) {
  const RuleSet* rules = engine.protection_rules();
  // With protection off or no set loaded, nothing is found.
  if (rules == nullptr) return std::nullopt;
  bool failed = false;
  std::optional<Finding> finding = rules->Inspect(inputs, &failed);
  // A finding that did come back wins; only a failure without one becomes the "scan-failed"
  // finding.
  if (!finding && failed) {
    Finding f;
    f.rule_id = "scan-failed";
    f.klass = "scan";
    f.location = "request";
    finding = std::move(f);
  }
  return finding;
}

std::string FindingRule(const Finding& finding) {
  if (finding.detail.empty()) return finding.rule_id;
  return finding.rule_id + ":" + finding.detail;
}

std::string FindingLogText(const Finding& finding) {
  // The rule id needs no conversion: parsed ids hold only ASCII letters, digits, '-' and '_', as
  // do "spam-keyword" and "scan-failed".
  std::string text = "本次拦截防护规则：";
  text += finding.rule_id;
  if (!finding.detail.empty()) text += "（" + platform::Utf8ToAnsi(finding.detail) + "）";
  text += "，位置：";
  text += HtmlEscape(finding.location);
  return text;
}

}  // namespace varnguard::protect

namespace varnguard {

// When protection is on and a set already exists, it is kept, so the rule files are read only when
// no set is held; switching protection off drops the set.
void Engine::LoadProtection() {
  // The start-up routine runs twice while the library loads; the second run
  // keeps what the first compiled, as it keeps the lists.
  if (settings_.protection != 1) {
    protection_rules_.reset();
  } else if (!protection_rules_) {
    protection_rules_ = protect::LoadRuleSet(*this);
  }
}

}  // namespace varnguard
