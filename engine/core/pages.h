// The engine's own pages: fetching a stored page and sending a page as the
// whole answer of a filter hook.
#ifndef VARNGUARD_ENGINE_CORE_PAGES_H_
#define VARNGUARD_ENGINE_CORE_PAGES_H_

#include <string>

#include "engine/core/engine.h"
#include "engine/core/request_context.h"

namespace varnguard {

// Page numbers.
enum Page : int {
  kPageLogin = 122,           // console request without a valid login (unformatted)
  kPageMenu = 123,            // console login accepted (unformatted)
  kPageUrlTooLong = 125,      // two %d: urllen
  kPageMethod = 126,          // two %s: the method
  kPageNoSuchCommand = 127,   // console path naming no command (unformatted)
  kPageKeyword = 132,         // one %s: the dynamic block list's key
  kPageKeywordHidden = 133,   // formatted with no values
  kPageBlockedIp = 134,       // one %s: the client address
  kPageUrlRule = 135,         // URL/SQL rule (unformatted)
  kPageFilePath = 136,        // formatted with the client address, which it does not show
  kPageProxy = 137,           // request through a proxy (unformatted)
  kPageWebShell = 138,        // one-line web shell in a post (sent whole)
  kPagePostIp = 139,          // one %s: the client address
  kPageFrameInjection = 140,  // injected frame or script in a post (sent whole)
};

// Room for a formatted page, terminator included; longer pages are cut.
inline constexpr std::size_t kPageBufferSize = 4096;

// The status of console pages, and of block pages unless `blockstatus` says
// otherwise.
inline constexpr const char* kPageStatus = "200 OK";
inline constexpr const char* kPageHeaders = "Connection: close\r\nContent-Type: text/html\r\n\r\n";

// The stored page `number`, or an empty text when the library holds none;
// the debug log names the step that failed.
std::string vgdGetRes2(Engine& engine, int number);

// The status line of block pages: "200 OK", or the `blockstatus` refusal
// ("403 Forbidden").
std::string BlockPageStatus(const EngineSettings& settings);

// Tells the server which check refused the request and by which rule, for
// its access log: `check` is a short ASCII name ("urlsql"), `rule` the entry
// or rule id (GBK texts go as UTF-8, cut to 512 bytes).  A server that does
// not know the call changes nothing.
void vgdReportBlock(const FilterRequest& request, std::string_view check, std::string_view rule);
void vgdReportBlock(const ExtensionRequest& request, std::string_view check, std::string_view rule);

// Sends page `number` as the complete answer of a filter hook: the status
// (console pages 122, 123 and 127 "200 OK", block pages BlockPageStatus),
// the header block above, then the page.  Pages 122, 123, 127, 135
// and 137 go as stored; every other page is used as a printf format with the
// values that follow (none, one or two, as its placeholders ask), cut to
// 4095 bytes.  The caller ends the request (SF_STATUS_REQ_FINISHED).
void vgdSendPage(Engine& engine, const FilterRequest& request, int number, ...);
// Whether vgdSendPage sends page `number` as stored (its text may hold
// "%" that is no placeholder).
bool PageSentUnformatted(int number);

// Marks what this thread writes, while the scope lives, as one of the
// engine's own pages: block pages, console pages, the extension's pages.  The
// response filter lets such bytes pass uninspected (they name keywords and
// would otherwise be blanked, and their URL blocked).  A host runs the
// raw-data notifications of a synchronous write inside that write, on the
// writing thread, so the mark reaches exactly the bytes written under it.
// Scopes nest.
class OwnPageScope {
 public:
  OwnPageScope() { ++depth_; }
  ~OwnPageScope() { --depth_; }
  OwnPageScope(const OwnPageScope&) = delete;
  OwnPageScope& operator=(const OwnPageScope&) = delete;

  // True while a scope lives on this thread.
  static bool Active() { return depth_ > 0; }

 private:
  static thread_local int depth_;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_PAGES_H_
