// The filter half of the engine: registration with the web server, the
// header hook, the URL-map inspection and the inspection of outgoing data.
//
// One object per process, built while the library loads (after the
// extension object); its constructor runs the engine's start-up routine.
// The hooks run on many threads at once; they keep nothing between calls and
// only read the engine's settings and lists, apart from the dynamic block
// list and the console's state, which lock themselves.
#ifndef VARNGUARD_ENGINE_FILTER_VARNGUARD_FILTER_H_
#define VARNGUARD_ENGINE_FILTER_VARNGUARD_FILTER_H_

#include "engine/core/engine.h"
#include "engine/filter/log_console.h"
#include "isapi/isapi.h"

namespace varnguard {

// The notifications the filter registers for, with low priority, on secure
// and plain ports.
inline constexpr DWORD kFilterFlags =
    SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS |
    SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_URL_MAP | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_LOG |
    SF_NOTIFY_END_OF_NET_SESSION | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_SEND_RESPONSE |
    SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_ORDER_LOW;
static_assert(kFilterFlags == 0x040277C3);

// The Accept-Encoding value the header hook sets: a word that names no
// content coding, so responses reach the filter uncompressed.
inline constexpr const char* kAcceptEncodingToken = "varnguard";

class CVarnguardFilter final {
 public:
  // Runs vgdLoadSettings on `engine`, which must outlive the filter.
  explicit CVarnguardFilter(Engine& engine);
  CVarnguardFilter(const CVarnguardFilter&) = delete;
  CVarnguardFilter& operator=(const CVarnguardFilter&) = delete;

  // Fills the registration record; returns TRUE.
  BOOL GetFilterVersion(HTTP_FILTER_VERSION* version);
  // Passes a notification to its hook; other types go on unchanged.
  DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, void* notification);

  // Sets Accept-Encoding, and takes the console's login cookie off every
  // request that is not plainly a console request, so the site behind never
  // sees it.
  DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers);
  DWORD OnUrlMap(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map);
  DWORD OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw);
  // Keeps the console's login digest out of the server's access log: a
  // login path is logged only up to its fixed part, without a query.
  DWORD OnLog(HTTP_FILTER_LOG* log);

  Engine& engine() { return engine_; }
  ConsoleState& console() { return console_; }

 private:
  void RemoveLoginCookie(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers);

  Engine& engine_;
  ConsoleState console_;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_FILTER_VARNGUARD_FILTER_H_
