/*
 * Reads the web-service part of a metabase into a HostConfig and answers routing and library
 * questions from the result. A Loader holds the metabase, the config being filled and the error
 * string; Load reads the service-level limits, access log, restriction list and filters, then
 * turns each IIsWebServer child into a Site from its own node and its /ROOT node. Every step
 * returns false once Fail has written the message, and Load stops at the first such step.
 * QuickStartMetabase writes the XML for a one-site metabase that this same loader can read.
 */
#include "host/host_config.h"

#include <algorithm>
#include <charconv>

#include "common/ascii.h"
#include "host/url_path.h"

namespace varnguard::host {
namespace {

using platform::Metabase;
using platform::MetabaseObject;
using platform::MetabaseStatus;

std::string Trim(std::string_view text) { return std::string(TrimAsciiWhiteSpace(text)); }

// Always returns at least one field: "" gives [""], "a,,b" gives ["a", "", "b"] and a final comma
// gives a last empty field. When no comma is left, find returns npos and substr runs to the end of
// the text.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.push_back(Trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The whole trimmed text must be the number: "12x", "" and, for unsigned types, "-1" all fail.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  const auto trimmed = Trim(text);
  const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), *out);
  return result.ec == std::errc() && result.ptr == trimmed.data() + trimmed.size();
}

// Escapes &, < and " for values written inside double-quoted attributes; every other character is
// copied as is.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Fills one HostConfig from one metabase and writes at most one error message, for the first
// problem found.
class Loader {
 public:
  Loader(Metabase& metabase, HostConfig* config, std::string* error)
      : metabase_(metabase), config_(config), error_(error) {}

  // The source is set first so that every message, even one for a missing /LM/W3SVC, can name the
  // file. Children of other classes are skipped, and LoadSite also skips sites whose
  // ServerAutoStart is off, so the final check counts only the sites that were kept.
  bool Load() {
    config_->source = metabase_.path();
    std::unique_ptr<MetabaseObject> service;
    if (metabase_.Bind("/LM/W3SVC", &service) != MetabaseStatus::kOk) {
      return Fail(nullptr, "there is no web service node /LM/W3SVC");
    }
    if (!LoadLimits(*service) || !LoadRestrictions(*service) || !LoadFilters()) return false;
    std::vector<Metabase::Child> children;
    metabase_.Children("/LM/W3SVC", &children);
    for (const auto& child : children) {
      if (child.class_name != "IIsWebServer") continue;
      if (!LoadSite(child)) return false;
    }
    if (config_->sites.empty())
      return Fail(service.get(), "no web site (IIsWebServer node) is defined");
    return true;
  }

 private:
  // Builds "file: node LOCATION (line N): what", leaving out the line when it is not positive and
  // the node part when there is no node. It always returns false so that callers can write return
  // Fail(...).
  bool Fail(const MetabaseObject* node, const std::string& what) {
    *error_ = metabase_.path() + ": ";
    if (node) {
      *error_ += "node " + node->location();
      if (node->line() > 0) *error_ += " (line " + std::to_string(node->line()) + ")";
      *error_ += ": ";
    }
    *error_ += what;
    return false;
  }

  // A missing property keeps the default in the Limits struct and counts as success. The negative
  // check matters only for the signed int fields; for the unsigned ones a minus sign already fails
  // in ParseNumber.
  template <typename T>
  bool Number(const MetabaseObject& node, const char* property, T* out) {
    const auto value = node.Get(property);
    if (!value) return true;
    if (!ParseNumber(*value, out) || *out < 0) {
      return Fail(&node, std::string(property) + ": \"" + *value + "\" is not a number");
    }
    return true;
  }

  bool LoadLimits(const MetabaseObject& service) {
    Limits& limits = config_->limits;
    if (!Number(service, "HeaderWaitTimeout", &limits.header_timeout_seconds) ||
        !Number(service, "ConnectionTimeout", &limits.keepalive_timeout_seconds) ||
        !Number(service, "VgdBodyTimeout", &limits.body_timeout_seconds) ||
        !Number(service, "VgdUpstreamTimeout", &limits.upstream_timeout_seconds) ||
        !Number(service, "VgdMaxRequestBytes", &limits.max_request_bytes) ||
        !Number(service, "MaxRequestEntityAllowed", &limits.max_body_bytes) ||
        !Number(service, "VgdUpstreamKeepAlive", &limits.upstream_keepalive) ||
        !Number(service, "VgdBodyBufferBytes", &limits.body_buffer_bytes) ||
        !Number(service, "VgdBodyMemoryTotal", &limits.body_memory_total)) {
      return false;
    }
    // A timeout of 0 would mean "at once"; the request could never arrive.
    for (int* seconds : {&limits.header_timeout_seconds, &limits.keepalive_timeout_seconds,
                         &limits.body_timeout_seconds, &limits.upstream_timeout_seconds}) {
      if (*seconds == 0) *seconds = 1;
    }
    // The request line and headers must fit in this many bytes.
    if (limits.max_request_bytes < 256) {
      return Fail(&service, "VgdMaxRequestBytes: at least 256 bytes are needed");
    }
    // Below this a posted form the engine inspects could reach it in part.
    if (limits.body_buffer_bytes < 65536) {
      return Fail(&service, "VgdBodyBufferBytes: at least 65536 bytes are needed");
    }
    // Empty keeps the default spool location; any other value must start with '/'.
    limits.body_spool_folder = Trim(service.Get("VgdBodySpoolFolder").value_or(""));
    if (!limits.body_spool_folder.empty() && limits.body_spool_folder.front() != '/') {
      return Fail(&service, "VgdBodySpoolFolder: \"" + limits.body_spool_folder +
                                "\" is not an absolute path");
    }
    config_->access_log = service.Get("VgdAccessLog").value_or("");
    // Case and surrounding blanks are ignored; an empty value or "text" keeps kText.
    const std::string format = AsciiLower(Trim(service.Get("VgdAccessLogFormat").value_or("")));
    if (format == "json") {
      config_->access_log_format = AccessLogFormat::kJson;
    } else if (!format.empty() && format != "text") {
      return Fail(&service, "VgdAccessLogFormat: \"" + format + "\" is not \"text\" or \"json\"");
    }
    return true;
  }

  // Each entry is "flag,path" with optional further fields, which are ignored; for example
  // "1,/opt/e.so,1,Varnguard,Varnguard" allows /opt/e.so. Entries keep their order, and
  // ExtensionAllowed uses the first one that matches.
  bool LoadRestrictions(const MetabaseObject& service) {
    for (const auto& entry : service.GetList("WebSvcExtRestrictionList")) {
      const auto fields = SplitComma(entry);
      if (fields.size() < 2 || (fields[0] != "0" && fields[0] != "1") || fields[1].empty()) {
        return Fail(&service, "WebSvcExtRestrictionList: \"" + entry +
                                  "\" is not \"0 or 1,library path[,...]\"");
      }
      config_->restrictions.push_back({fields[0] == "1", fields[1]});
    }
    return true;
  }

  // Without a Filters node there are no filters. Filters are kept in FilterLoadOrder order.
  // FilterPath is checked before FilterEnabled, so a switched-off filter with no path still fails
  // the load.
  bool LoadFilters() {
    std::unique_ptr<MetabaseObject> container;
    if (metabase_.Bind("/LM/W3SVC/Filters", &container) != MetabaseStatus::kOk) return true;
    for (const auto& name : SplitComma(container->Get("FilterLoadOrder").value_or(""))) {
      if (name.empty()) continue;  // the registration tool leaves a final comma
      std::unique_ptr<MetabaseObject> filter;
      if (metabase_.Bind("/LM/W3SVC/Filters/" + name, &filter) != MetabaseStatus::kOk) {
        return Fail(container.get(), "FilterLoadOrder names the filter \"" + name +
                                         "\", but there is no node /LM/W3SVC/Filters/" + name);
      }
      const auto path = filter->Get("FilterPath");
      if (!path || Trim(*path).empty()) return Fail(filter.get(), "FilterPath is missing");
      const auto enabled = filter->Get("FilterEnabled");
      if (enabled && (EqualsIgnoreAsciiCase(*enabled, "false") || *enabled == "0")) continue;
      config_->filters.push_back({name, Trim(*path)});
    }
    return true;
  }

  bool ParseBinding(const MetabaseObject& node, const std::string& text, Binding* out) {
    // address:port:host, the address possibly an IPv6 one in brackets.
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '[') {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) goto bad;
      out->ip = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) goto bad;
      out->ip = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon);
    }
    // "*" is stored as the empty string, which Binding treats as every address.
    if (out->ip == "*") out->ip.clear();
    if (rest.empty() || rest.front() != ':') goto bad;
    rest.remove_prefix(1);
    {
      // The port and host sit in their own block so that the earlier gotos to bad do not jump past
      // the initialisation of these locals, which C++ does not allow.
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) goto bad;
      int port = -1;
      if (!ParseNumber(rest.substr(0, colon), &port) || port < 0 || port > 65535) goto bad;
      out->port = static_cast<std::uint16_t>(port);
      out->host = AsciiLower(Trim(rest.substr(colon + 1)));
    }
    return true;
  bad:
    return Fail(&node, "ServerBindings: \"" + text + "\" is not address:port:host name");
  }

  bool ParseScriptMap(const MetabaseObject& node, const std::string& text, ScriptMap* out) {
    const auto fields = SplitComma(text);
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty() ||
        (fields[0] != "*" && fields[0].front() != '.')) {
      return Fail(&node,
                  "ScriptMaps: \"" + text + "\" is not \".ext or *,library or upstream,flags\"");
    }
    out->ext = AsciiLower(fields[0]);
    if (fields.size() > 2 && !fields[2].empty() && !ParseNumber(fields[2], &out->flags)) {
      return Fail(&node, "ScriptMaps: \"" + text + "\": the flags are not a number");
    }
    if (StartsWithIgnoreAsciiCase(fields[1], "http:")) {
      out->upstream = ParseUpstream(fields[1]);
      if (!out->upstream) {
        return Fail(&node, "ScriptMaps: \"" + text + "\": \"" + fields[1] +
                               "\" is not an upstream address http://host:port");
      }
    } else if (fields[1].front() == '/') {
      out->library = fields[1];
    } else {
      return Fail(&node, "ScriptMaps: \"" + text + "\": \"" + fields[1] +
                             "\" is neither an absolute library path nor http://host:port");
    }
    return true;
  }

  // A site whose ServerAutoStart is "false" or "0" is skipped, and the load goes on.
  bool LoadSite(const Metabase::Child& child) {
    std::unique_ptr<MetabaseObject> server;
    metabase_.Bind(child.location, &server);
    const auto autostart = server->Get("ServerAutoStart");
    if (autostart && (EqualsIgnoreAsciiCase(*autostart, "false") || *autostart == "0")) return true;
    Site site;
    site.id = child.name;
    site.comment = server->Get("ServerComment").value_or("");
    for (const auto& text : server->GetList("ServerBindings")) {
      Binding binding;
      if (!ParseBinding(*server, text, &binding)) return false;
      site.bindings.push_back(binding);
    }
    if (site.bindings.empty()) return Fail(server.get(), "ServerBindings is missing or empty");
    site.tls_certificate = Trim(server->Get("VgdTlsCertificate").value_or(""));
    site.tls_key = Trim(server->Get("VgdTlsKey").value_or(""));
    // The certificate and key must be set together or not at all.
    if (site.tls_certificate.empty() != site.tls_key.empty()) {
      return Fail(server.get(), site.tls_key.empty()
                                    ? "VgdTlsCertificate is set but VgdTlsKey is missing"
                                    : "VgdTlsKey is set but VgdTlsCertificate is missing");
    }
    // A TLS client and a plain one cannot share a listening address: the
    // first bytes would have to decide, and a wrong guess leaks or breaks.
    for (const Site& other : config_->sites) {
      if (other.secure() == site.secure()) continue;
      for (const Binding& a : site.bindings) {
        for (const Binding& b : other.bindings) {
          if (a.port != 0 && a.port == b.port && (a.ip.empty() || b.ip.empty() || a.ip == b.ip)) {
            return Fail(server.get(), "port " + std::to_string(a.port) + " serves HTTPS for site " +
                                          (site.secure() ? site.id : other.id) +
                                          " and plain HTTP for site " +
                                          (site.secure() ? other.id : site.id) +
                                          "; one address cannot serve both");
          }
        }
      }
    }

    std::unique_ptr<MetabaseObject> root;
    if (metabase_.Bind(child.location + "/ROOT", &root) != MetabaseStatus::kOk) {
      return Fail(server.get(),
                  "the site has no root application node " + child.location + "/ROOT");
    }
    // A VgdUpstream turns off file serving. This must come before Path is read, because the Path
    // check below depends on serves_files.
    const auto upstream = root->Get("VgdUpstream");
    if (upstream && !Trim(*upstream).empty()) {
      site.upstream = ParseUpstream(Trim(*upstream));
      if (!site.upstream) {
        return Fail(root.get(), "VgdUpstream: \"" + *upstream + "\" is not http://host:port");
      }
      site.serves_files = false;
    }
    const auto path = root->Get("Path");
    // Trailing slashes are dropped but "/" is kept: "/var/www//" becomes "/var/www". Without a
    // Path, an upstream site gets "/" and a file-serving site fails.
    if (path && !Trim(*path).empty()) {
      site.document_root = Trim(*path);
      if (site.document_root.front() != '/') {
        return Fail(root.get(), "Path: \"" + site.document_root + "\" is not an absolute path");
      }
      while (site.document_root.size() > 1 && site.document_root.back() == '/') {
        site.document_root.pop_back();
      }
    } else if (site.serves_files) {
      return Fail(root.get(), "Path (the document root) is missing and there is no VgdUpstream");
    } else {
      site.document_root = "/";
    }
    for (const auto& text : root->GetList("ScriptMaps")) {
      ScriptMap map;
      if (!ParseScriptMap(*root, text, &map)) return false;
      site.script_maps.push_back(map);
    }
    // Puts wildcard maps in front and keeps the relative order within each group.
    std::stable_partition(site.script_maps.begin(), site.script_maps.end(),
                          [](const ScriptMap& map) { return map.wildcard(); });
    // The built-in list applies only when DefaultDoc is absent; a present but empty value gives no
    // default documents. "false" or "0" in EnableDefaultDoc also leaves the list empty.
    const auto docs = root->Get("DefaultDoc").value_or("Default.htm,index.htm,index.html");
    const auto enabled = root->Get("EnableDefaultDoc");
    if (!enabled || !(EqualsIgnoreAsciiCase(*enabled, "false") || *enabled == "0")) {
      for (auto& doc : SplitComma(docs)) {
        if (!doc.empty()) site.default_docs.push_back(doc);
      }
    }
    // The site is added only after every check has passed, so a rejected site never reaches
    // config_->sites.
    config_->sites.push_back(std::move(site));
    return true;
  }

  Metabase& metabase_;
  HostConfig* config_;
  std::string* error_;
};

}  // namespace

std::optional<Upstream> ParseUpstream(const std::string& text) {
  std::string_view rest = text;
  if (!StartsWithIgnoreAsciiCase(rest, "http://")) return std::nullopt;
  rest.remove_prefix(7);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  Upstream upstream;
  upstream.text = text;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    upstream.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port_text = rest.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    upstream.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  }
  int port = 0;
  if (upstream.host.empty() || upstream.host.find('/') != std::string::npos ||
      !ParseNumber(port_text, &port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  upstream.port = static_cast<std::uint16_t>(port);
  return upstream;
}

// An upstream site never serves files. Any wildcard map, or a map whose ext equals the url's
// extension, sends the request elsewhere. A url with no extension is stopped only by a wildcard
// map.
bool Site::ServesStatically(std::string_view url) const {
  if (upstream) return false;
  const std::string ext = PathExtension(url);
  for (const ScriptMap& map : script_maps) {
    if (map.wildcard() || (!ext.empty() && map.ext == ext)) return false;
  }
  return true;
}

// A wildcard upstream map wins over everything else. After it, the first extension map for the url
// decides, so a ".php" library map keeps "/x.php" away from the site's VgdUpstream while "/x.html"
// still goes there. Only when no map matches does the site's own upstream decide.
bool Site::GoesUpstream(std::string_view url) const {
  for (const ScriptMap& map : script_maps) {
    if (map.wildcard() && map.upstream) return true;
  }
  const std::string ext = PathExtension(url);
  if (!ext.empty()) {
    for (const ScriptMap& map : script_maps) {
      if (!map.wildcard() && map.ext == ext) return map.upstream.has_value();
    }
  }
  return upstream.has_value();
}

// Paths are compared as exact strings. With ["0,*.so", "1,/opt/e.so"], "/opt/e.so" is allowed and
// "/opt/f.so" is refused. When no entry matches and there is no "*.so" entry, the library is
// refused.
bool HostConfig::ExtensionAllowed(const std::string& library) const {
  for (const auto& entry : restrictions) {
    if (entry.path == library) return entry.allowed;
  }
  for (const auto& entry : restrictions) {
    if (entry.path == "*.so") return entry.allowed;
  }
  return false;
}

// Upstream maps have an empty library and are left out. Libraries come in the order they are first
// seen, across sites.
std::vector<std::string> HostConfig::ExtensionLibraries() const {
  std::vector<std::string> out;
  for (const auto& site : sites) {
    for (const auto& map : site.script_maps) {
      if (!map.library.empty() && std::find(out.begin(), out.end(), map.library) == out.end()) {
        out.push_back(map.library);
      }
    }
  }
  return out;
}

// The config is reset first so that a reused object starts from the defaults; after a failure it
// holds whatever was loaded up to that point.
bool LoadHostConfig(Metabase& metabase, HostConfig* config, std::string* error) {
  *config = HostConfig{};
  return Loader(metabase, config, error).Load();
}

// With an engine set, the service node gets a wildcard map to it and two restriction entries
// separated by a newline: one refuses unlisted *.so libraries and the other allows the engine. The
// engine is also registered as the only filter.
std::string QuickStartMetabase(const QuickStart& quick) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n";
  xml += "<IIsWebService Location=\"/LM/W3SVC\"";
  if (!quick.engine.empty()) {
    xml += " ScriptMaps=\"*," + XmlEscape(quick.engine) + ",0\"";
    xml += " WebSvcExtRestrictionList=\"0,*.so\n1," + XmlEscape(quick.engine) +
           ",1,Varnguard,Varnguard\"";
  }
  xml += "/>\n";
  if (!quick.engine.empty()) {
    xml += "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"Varnguard\"/>\n";
    xml += "<IIsFilter Location=\"/LM/W3SVC/Filters/Varnguard\" FilterPath=\"" +
           XmlEscape(quick.engine) + "\" FilterDescription=\"Varnguard\"/>\n";
  }
  // The listen address "host:port" becomes the binding "host:port:".
  xml += "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerComment=\"vgdhost\" ServerBindings=\"" +
         XmlEscape(quick.listen) + ":\"";
  // Both TLS attributes are written when either one is given, so a lone certificate or key is
  // reported by LoadSite.
  if (!quick.tls_certificate.empty() || !quick.tls_key.empty()) {
    xml += " VgdTlsCertificate=\"" + XmlEscape(quick.tls_certificate) + "\" VgdTlsKey=\"" +
           XmlEscape(quick.tls_key) + "\"";
  }
  xml += "/>\n";
  xml += "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\"";
  // With neither root nor upstream given, LoadSite rejects the document because Path is missing.
  if (!quick.root.empty()) xml += " Path=\"" + XmlEscape(quick.root) + "\"";
  if (!quick.upstream.empty()) xml += " VgdUpstream=\"" + XmlEscape(quick.upstream) + "\"";
  xml += "/>\n</MBProperty>\n</configuration>\n";
  return xml;
}

}  // namespace varnguard::host
