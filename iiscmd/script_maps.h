// The engine as wildcard script map: on the web service node, whose script
// maps every site inherits unless its root application has its own, and on
// the root application of every site.
//
// Routines return 1 or 0 and leave what they committed, as those of
// registration.h; the caller holds the metabase's writers' lock.
#ifndef VARNGUARD_IISCMD_SCRIPT_MAPS_H_
#define VARNGUARD_IISCMD_SCRIPT_MAPS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/metabase.h"

namespace varnguard::iiscmd {

// "*,<engine>,4": every request, the engine, and a request for a file that
// does not exist is answered 404 before the engine runs.
std::string WildcardScriptMap(std::string_view engine_path);

// Drops every script map of the web service node that names the engine (any
// letter case, anywhere in the entry) and appends the wildcard one.
int AddScriptMap(platform::Metabase& metabase, const std::string& engine_path, std::string* why);
// Drops every script map of the web service node that names the engine.
int DelScriptMap(platform::Metabase& metabase, const std::string& engine_path, std::string* why);

// The same on the root application of the site `site` (/LM/W3SVC/<site>/ROOT).
// A root without script maps of its own reads the ones it inherits and is
// given the result as its own.
int AddSiteScriptMap(platform::Metabase& metabase, const std::string& site,
                     const std::string& engine_path, std::string* why);
int DelSiteScriptMap(platform::Metabase& metabase, const std::string& site,
                     const std::string& engine_path, std::string* why);

enum class SiteMode { kAdd, kDel };

struct SiteWalk {
  // False when the walk itself failed (no web service node, a site without
  // a root application): the sites before it were done, the rest were not.
  bool completed = true;
  std::string failure;                   // why the walk stopped
  int sites = 0;                         // sites whose routine ran
  std::vector<std::string> site_errors;  // why each site whose routine returned 0 failed
};

// Runs AddSiteScriptMap (kAdd) or DelSiteScriptMap (kDel) for every child
// of the web service node whose class is exactly IIsWebServer, in the order
// the file lists them; other children (filters, application pools, ...)
// are skipped.  A site's routine failing does not stop the walk.
SiteWalk EachSite(platform::Metabase& metabase, SiteMode mode, const std::string& engine_path);

}  // namespace varnguard::iiscmd

#endif  // VARNGUARD_IISCMD_SCRIPT_MAPS_H_
