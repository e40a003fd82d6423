/*
 * Keeps the engine's wildcard script map on the web service node and on each site's root
 * application. It uses RewriteList with the engine path as the needle, so every map naming the
 * engine is dropped and, when adding, one wildcard map goes last. EachSite lists the children of
 * the web service node, handles only IIsWebServer children, and applies the add or delete to each
 * site's ROOT node. A site without ROOT stops the walk with a failure text. A failed edit on one
 * site is recorded in site_errors and the walk goes on.
 */
#include "iiscmd/script_maps.h"

#include <memory>
#include <vector>

#include "iiscmd/registration.h"

namespace varnguard::iiscmd {

using platform::Metabase;
using platform::MetabaseObject;
using platform::MetabaseStatus;

namespace {

constexpr std::string_view kScriptMaps = "ScriptMaps";

std::string SiteRoot(const std::string& site) {
  return std::string(kWebService) + "/" + site + "/ROOT";
}

}  // namespace

// For "/opt/varnguard/Varnguard.so" this gives "*,/opt/varnguard/Varnguard.so,4". The map holds
// the needle itself, so a later run drops it before appending it again.
std::string WildcardScriptMap(std::string_view engine_path) {
  return "*," + std::string(engine_path) + ",4";
}

int AddScriptMap(Metabase& metabase, const std::string& engine_path, std::string* why) {
  return RewriteList(metabase, kWebService, kScriptMaps, engine_path,
                     WildcardScriptMap(engine_path), why);
}

int DelScriptMap(Metabase& metabase, const std::string& engine_path, std::string* why) {
  return RewriteList(metabase, kWebService, kScriptMaps, engine_path, std::nullopt, why);
}

int AddSiteScriptMap(Metabase& metabase, const std::string& site, const std::string& engine_path,
                     std::string* why) {
  return RewriteList(metabase, SiteRoot(site), kScriptMaps, engine_path,
                     WildcardScriptMap(engine_path), why);
}

int DelSiteScriptMap(Metabase& metabase, const std::string& site, const std::string& engine_path,
                     std::string* why) {
  return RewriteList(metabase, SiteRoot(site), kScriptMaps, engine_path, std::nullopt, why);
}

SiteWalk EachSite(Metabase& metabase, SiteMode mode, const std::string& engine_path) {
  SiteWalk walk;
  std::vector<Metabase::Child> children;
  const MetabaseStatus status = metabase.Children(kWebService, &children);
  if (status != MetabaseStatus::kOk) {
    walk.completed = false;
    walk.failure = metabase.path() + ": the web service node /LM/W3SVC cannot be bound (" +
                   std::string(platform::MetabaseStatusName(status)) + "); no site was changed";
    return walk;
  }
  for (const auto& child : children) {
    if (child.class_name != "IIsWebServer") continue;
    if (!metabase.Exists(SiteRoot(child.name))) {
      walk.completed = false;
      walk.failure = metabase.path() + ": the site " + child.location +
                     " has no root application node " + child.location + "/ROOT; the walk " +
                     "stopped there, " + std::to_string(walk.sites) +
                     " site(s) before it were changed, the sites after it were not";
      return walk;
    }
    std::string why;
    const int result = mode == SiteMode::kAdd
                           ? AddSiteScriptMap(metabase, child.name, engine_path, &why)
                           : DelSiteScriptMap(metabase, child.name, engine_path, &why);
    // Counts every site tried, whether its edit went through or not.
    ++walk.sites;
    if (result != 1) walk.site_errors.push_back(why);
  }
  return walk;
}

}  // namespace varnguard::iiscmd
