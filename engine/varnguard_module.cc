// The library's entry points.  The web server calls these exported functions
// and nothing else; each passes the call on to the one filter or extension
// object of the process.  No exception leaves them.
#include "engine/core/engine.h"
#include "engine/extension/varnguard_extension.h"
#include "engine/filter/varnguard_filter.h"
#include "isapi/isapi.h"
#include "platform/env.h"
#include "platform/install_root.h"

#define VARNGUARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace varnguard {
namespace {

// The engine of this process, on the install root named by VARNGUARD_HOME.
Engine& ProcessEngine() {
  static Engine engine(platform::InstallRoot(), platform::Env::Default());
  return engine;
}

// Built while the library loads, in this order; each constructor runs the
// engine's start-up routine, so it runs twice, and the second run adds
// nothing to the lists.
CVarnguardExtension theExtension(ProcessEngine());
CVarnguardFilter theFilter(ProcessEngine());

}  // namespace
}  // namespace varnguard

using varnguard::theExtension;
using varnguard::theFilter;

VARNGUARD_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  try {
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
