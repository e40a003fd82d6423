// The HTML attack log: what the engine blocked or only noted.
//
// A file opens with a head, a title line and a table of the rules in force
// when it was started, then holds one line per entry: the local time, the
// caller's text and "<br>".  Callers write records as runs of entries: "---",
// the hit text, the request line and a file path.  Everything in a request
// line that came from the request is HTML-escaped; fixed texts and rule
// entries are written as they are.
//
// A record has a bounded size: the request's target (host, path, "?" and
// query) and the file path are each cut so that their escaped text holds at
// most kMaxLoggedText bytes.  A cut text ends in "..." and is followed by
// " [cut, N bytes]", N being the length of the whole text.  The URLs of the
// dynamic block list in a new file's table are cut the same way.
#ifndef VARNGUARD_ENGINE_CORE_ATTACK_LOG_H_
#define VARNGUARD_ENGINE_CORE_ATTACK_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dynamic_block_list.h"
#include "engine/core/engine_settings.h"
#include "engine/core/rule_lists.h"

namespace varnguard {

// Openings of the request lines.
inline constexpr std::string_view kOpenBlocked = "[已拦截] From [";
inline constexpr std::string_view kOpenLogged = "[已记录] From [";
inline constexpr std::string_view kOpenSqlBlocked = "[已拦截] URL / SQL From [";
inline constexpr std::string_view kOpenSqlLogged = "[已记录] URL / SQL From [";
inline constexpr std::string_view kOpenGetBlocked =
    "[<font color = \"red\">已拦截</font>] GET From [";
inline constexpr std::string_view kOpenGetLogged = "[已记录] GET From [";
inline constexpr std::string_view kOpenPostBlocked =
    "[<font color = \"red\">已拦截</font>] POST From [";
inline constexpr std::string_view kOpenPostLogged = "[已记录，未拦截] POST From [";

// Escaped bytes of one request text in a record or the table.
inline constexpr std::size_t kMaxLoggedText = 512;

// The request pieces of a record.
struct AttackRecord {
  std::string_view opening;  // one of the openings above
  std::string_view client;
  std::string_view server;
  std::string_view host;
  std::string_view path;
  std::string_view query;
  std::string_view file_path;
};

// `text` HTML-escaped and cut as described above (the mark included).
std::string LoggedText(std::string_view text);

// The head of a new file: "<html>" to "<body>", each line ending in CR LF.
std::string AttackLogHead();

// The title line and the settings table of a new file.  `temp_urls` is the
// part of the dynamic block list to show (its newest pairs), `temp_url_total`
// the number of pairs listed; when pairs are left out, row 12 starts with a
// line that gives both numbers.  Request texts are HTML-escaped and cut.
std::string AttackLogTitleAndTable(const EngineSettings& settings, const RuleLists& lists,
                                   const std::vector<DynamicBlockList::Entry>& temp_urls,
                                   std::size_t temp_url_total);

// The request line of a record: `opening`, client, "] To [", server, "] <a
// target='_blank' href='http://", host, path, "?", query, "'>http://", host,
// path, "?", query, "</a>".  The "?" stands there even when the query is
// empty; the request's pieces are HTML-escaped, the target cut (the link
// then points to the part kept, and the mark follows "</a>").
std::string AttackLogRequestLine(std::string_view opening, std::string_view client,
                                 std::string_view server, std::string_view host,
                                 std::string_view path, std::string_view query);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_ATTACK_LOG_H_
