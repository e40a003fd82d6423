// What vgdhost serves, read from the metabase: sites and their bindings,
// document roots, upstream applications and script maps; the filters in load
// order; the list of extension libraries allowed to run; limits and the
// access log.  Built once per worker process and only read afterwards.
#ifndef VARNGUARD_HOST_HOST_CONFIG_H_
#define VARNGUARD_HOST_HOST_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/access_log.h"
#include "platform/metabase.h"

namespace varnguard::host {

struct Binding {
  std::string ip;  // empty: every address
  std::uint16_t port = 0;
  std::string host;  // empty: every host name
};

struct Upstream {
  std::string host;
  std::uint16_t port = 0;
  std::string text;  // as written, for messages
};

// "ext,target,flags": ext is ".php" or "*"; target an extension library or
// an upstream application (http://host:port).
struct ScriptMap {
  std::string ext;
  std::string library;  // empty when the target is an upstream
  std::optional<Upstream> upstream;
  std::uint32_t flags = 0;
  bool wildcard() const { return ext == "*"; }
};

// Script-map flag: the requested file must exist (answered 404 otherwise).
constexpr std::uint32_t kScriptMapCheckFile = 4;

struct Site {
  std::string id;  // the node name below /LM/W3SVC ("1")
  std::string comment;
  std::vector<Binding> bindings;
  std::string document_root;  // "/" when the site has none
  bool serves_files = true;   // false when requests go to `upstream`
  std::optional<Upstream> upstream;
  std::vector<ScriptMap> script_maps;  // wildcard ones first, in their order
  std::vector<std::string> default_docs;
  // VgdTlsCertificate and VgdTlsKey (PEM files; the chain follows the
  // certificate): every binding of the site serves HTTPS.  Both or neither.
  std::string tls_certificate, tls_key;
  bool secure() const { return !tls_certificate.empty(); }

  // Whether a request for the normalised path `url` ends at the static
  // files: no wildcard map, no script map for its extension, no upstream.
  bool ServesStatically(std::string_view url) const;
  // Whether the application behind an upstream answers `url` once the
  // extensions of wildcard maps have passed it on: the site's VgdUpstream,
  // or an upstream map (wildcard or for its extension).  Such a request is
  // never answered from a file under document_root.
  bool GoesUpstream(std::string_view url) const;
};

struct FilterSpec {
  std::string name;
  std::string path;
};

struct Limits {
  int header_timeout_seconds = 30;                  // HeaderWaitTimeout
  int keepalive_timeout_seconds = 120;              // ConnectionTimeout
  int body_timeout_seconds = 60;                    // VgdBodyTimeout: longest wait for more body
  int upstream_timeout_seconds = 60;                // VgdUpstreamTimeout
  std::size_t max_request_bytes = 16384;            // VgdMaxRequestBytes: request line and headers
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;  // MaxRequestEntityAllowed
  int upstream_keepalive = 64;  // VgdUpstreamKeepAlive: idle connections kept per upstream
  std::size_t body_buffer_bytes = 1024 * 1024;         // VgdBodyBufferBytes: one body in memory
  std::uint64_t body_memory_total = 64 * 1024 * 1024;  // VgdBodyMemoryTotal: all bodies in memory
  std::string body_spool_folder;  // VgdBodySpoolFolder; empty: $TMPDIR, else /tmp
};

struct HostConfig {
  std::string source;  // the metabase file, for messages
  std::vector<FilterSpec> filters;
  std::vector<Site> sites;
  Limits limits;
  std::string access_log;                                      // VgdAccessLog; empty: none
  AccessLogFormat access_log_format = AccessLogFormat::kText;  // VgdAccessLogFormat

  // WebSvcExtRestrictionList: "1,path" allows a library, "0,path" refuses
  // it; "0,*.so" / "1,*.so" decides for libraries not listed by path.
  struct Restriction {
    bool allowed = false;
    std::string path;
  };
  std::vector<Restriction> restrictions;
  bool ExtensionAllowed(const std::string& library) const;

  // Every library a script map names, without repeats.
  std::vector<std::string> ExtensionLibraries() const;
};

// Fills `config` from `metabase`.  On failure returns false and writes a
// message naming the file, the node (with its line) and what is wrong.
bool LoadHostConfig(platform::Metabase& metabase, HostConfig* config, std::string* error);

// Reads an upstream address "http://host:port" (a final "/" allowed).
std::optional<Upstream> ParseUpstream(const std::string& text);

// The command-line quick start: one site, as a metabase document.
struct QuickStart {
  std::string listen;                    // address:port
  std::string upstream;                  // http://host:port, or empty
  std::string root;                      // document root, or empty
  std::string engine;                    // library used as filter and wildcard extension, or empty
  std::string tls_certificate, tls_key;  // --tls-cert, --tls-key: HTTPS, or empty
};
std::string QuickStartMetabase(const QuickStart& quick);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_HOST_CONFIG_H_
