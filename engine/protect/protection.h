// The protection layer: after the engine's list checks, the inputs of every
// request that reaches an application are read, normalised and matched
// against the rules of the install root's protect_*.txt files.
//
// Scope: a request is inspected unless it is a GET or HEAD of a file that
// exists under the site's root and whose type is not a script type of
// ScriptName.txt (the static file handler answers those, whatever they
// carry).  So every request a proxy sends upstream, whatever its extension,
// and the script types of a static-file site are inspected.  Hosts of
// getdna.txt skip the inspection of the request head, hosts of postdna.txt
// that of the body, as they skip the list checks.
//
// The filter inspects the head (path, query, cookies, the headers attackers
// use); the extension inspects the body.  Switched by the ini key
// `protection` (missing: 0, off).
#ifndef VARNGUARD_ENGINE_PROTECT_PROTECTION_H_
#define VARNGUARD_ENGINE_PROTECT_PROTECTION_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "engine/core/engine.h"
#include "engine/core/request_context.h"
#include "engine/protect/rules.h"

namespace varnguard::protect {

// The rule files, one per class, read in this order; then the operator's own
// rules, and the ids the operator has switched off (one a line).
inline constexpr std::array<std::string_view, 7> kClassRuleFiles = {
    "protect_sqli.txt",    "protect_xss.txt",     "protect_traversal.txt", "protect_webshell.txt",
    "protect_command.txt", "protect_scanner.txt", "protect_spam.txt",
};
inline constexpr std::string_view kLocalRuleFile = "protect_local.txt";
inline constexpr std::string_view kRulesOffFile = "protect_off.txt";

// Builds the rule set from the files of the engine's install root and the
// POST keywords of postkeyc.txt.  A missing class file, a bad line or a
// rule that does not compile is reported to the event log; the rest loads.
std::unique_ptr<RuleSet> LoadRuleSet(Engine& engine);

// Whether the layer inspects a request of `method` for `physical_path`.
// `proxied`: the host says an upstream application answers the request, so
// no file of the host's is what the client gets, whatever the path names
// on this machine (a proxied site's paths map onto the host's "/").
bool InScope(const Engine& engine, std::string_view method, std::string_view physical_path,
             bool proxied = false);

// The same, asking the host whether the request is proxied (the server
// variable VG_PROXIED; a host without it answers nothing, and the file
// decides) only when the answer matters: for a GET or a HEAD.
template <class Request>
bool InScope(const Engine& engine, const Request& request, std::string_view method,
             std::string_view physical_path) {
  if (!EqualsIgnoreAsciiCase(method, "GET") && !EqualsIgnoreAsciiCase(method, "HEAD")) return true;
  std::string proxied;
  request.GetServerVariable("VG_PROXIED", 2, &proxied);
  return InScope(engine, method, physical_path, proxied == "1");
}

// Headers whose values are inspected besides the cookies: the ones attackers
// write into (forwarding headers, User-Agent, Referer, ...), and every "X-"
// header.
bool IsInspectedHeader(std::string_view name);

// The head of a request as the filter reads it: path, query, the Cookie
// header and the inspected headers of ALL_RAW ("Name: value" lines).
Inputs HeadInputs(std::string_view path, std::string_view query, std::string_view all_raw);

// The inputs of a body: at most protectbody bytes of it are read.
Inputs BodyInputs(const Engine& engine, std::string_view body, std::string_view content_type);

// Runs the rules.  A scan that could not run counts as a finding of the rule
// "scan-failed": the layer fails closed.
std::optional<Finding> Inspect(const Engine& engine, const Inputs& inputs);

// The hit text of the attack-log record: "本次拦截防护规则：<id>，位置：<location>"
// (the location HTML-escaped; a keyword rule adds its keyword).
std::string FindingLogText(const Finding& finding);

// The rule of a finding as logs name it: the id, and the keyword of a
// keyword rule ("spam-keyword:赌博").
std::string FindingRule(const Finding& finding);

}  // namespace varnguard::protect

#endif  // VARNGUARD_ENGINE_PROTECT_PROTECTION_H_
