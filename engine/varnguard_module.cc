// The library's entry points.  The web server calls these exported functions
// and nothing else; each passes the call on to the one filter or extension
// object of the process.  No exception leaves them.
#include "engine/core/engine.h"
#include "engine/extension/varnguard_extension.h"
#include "engine/filter/varnguard_filter.h"
#include "isapi/isapi.h"
#include "platform/env.h"
#include "platform/install_root.h"

#include <cstdlib>
#include <string>

#define VARNGUARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace varnguard {
namespace {

// The engine of this process, on the install root named by VARNGUARD_HOME.
// A host that only checks its configuration sets VGDHOST_CHECK while it
// loads the library: the engine then reads and reports but writes nothing.
Engine& ProcessEngine() {
  static Engine engine(platform::InstallRoot(), platform::Env::Default());
  static const bool configured = [] {
    const char* check = std::getenv("VGDHOST_CHECK");
    engine.set_check_only(check != nullptr && *check != '\0' && std::string(check) != "0");
    return true;
  }();
  static_cast<void>(configured);
  return engine;
}

// Built while the library loads, in this order; each constructor runs the
// engine's start-up routine, so it runs twice, and the second run adds
// nothing to the lists.
CVarnguardExtension theExtension(ProcessEngine());
CVarnguardFilter theFilter(ProcessEngine());

}  // namespace
}  // namespace varnguard

using varnguard::ProcessEngine;
using varnguard::theExtension;
using varnguard::theFilter;

// Loading fails when the engine could not read its install root or its
// settings: a web server that runs it anyway would serve unprotected.  The
// cause is in VgdLoadReport.
VARNGUARD_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  try {
    if (ProcessEngine().load_failed()) return FALSE;
    return theFilter.GetFilterVersion(pVer);
  } catch (...) {
    return FALSE;
  }
}

VARNGUARD_EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD NotificationType,
                                             LPVOID pvNotification) {
  try {
    return theFilter.HttpFilterProc(pfc, NotificationType, pvNotification);
  } catch (...) {
    return SF_STATUS_REQ_FINISHED;  // fail closed
  }
}

VARNGUARD_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  try {
    if (ProcessEngine().load_failed()) return FALSE;
    return theExtension.GetExtensionVersion(pVer);
  } catch (...) {
    return FALSE;
  }
}

VARNGUARD_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  try {
    return theExtension.HttpExtensionProc(pECB);
  } catch (...) {
    return HSE_STATUS_ERROR;
  }
}

VARNGUARD_EXPORT BOOL WINAPI TerminateExtension(DWORD dwFlags) {
  try {
    return theExtension.TerminateExtension(dwFlags);
  } catch (...) {
    return FALSE;
  }
}

// What loading could not read, for the web server to show: lines
// "error: ..." (the version calls above fail) and "warning: ..." (the engine
// runs with less than the administrator wrote), or an empty text.  The text
// stays valid while the library is loaded.
VARNGUARD_EXPORT const char* VgdLoadReport() {
  try {
    static const std::string report = ProcessEngine().LoadReport();
    return report.c_str();
  } catch (...) {
    return "error: the load report could not be made\n";
  }
}
