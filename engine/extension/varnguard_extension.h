// The extension half of the engine.  Registered as a wildcard extension, it
// stands in front of every handler: it inspects the bodies of form posts,
// decorates selected pages with a top and a bottom insert, and hands every
// request it does not stop to the handler the server would otherwise have
// run, as a child request.
//
// One object per process, built while the library loads (before the filter
// object); its constructor runs the engine's start-up routine.  The handler
// runs on many threads at once and only reads the engine's settings and
// lists.
#ifndef VARNGUARD_ENGINE_EXTENSION_VARNGUARD_EXTENSION_H_
#define VARNGUARD_ENGINE_EXTENSION_VARNGUARD_EXTENSION_H_

#include <memory>

#include "engine/core/engine.h"
#include "isapi/isapi.h"

namespace varnguard {

// What the completion routine receives: the request's heap copy of its URL
// and the extension that handed the request on.  Owned by the request
// handler until the server accepts the child request, then by the
// completion routine, which frees it.
struct ExecUrlContext {
  class CVarnguardExtension* extension;
  std::unique_ptr<char[]> url;  // zero-terminated
};

class CVarnguardExtension final {
 public:
  // Runs vgdLoadSettings on `engine`, which must outlive the extension.
  explicit CVarnguardExtension(Engine& engine);
  CVarnguardExtension(const CVarnguardExtension&) = delete;
  CVarnguardExtension& operator=(const CVarnguardExtension&) = delete;

  // Version 6.0 and the description "Varnguard Extension"; TRUE.
  BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
  // The request handler: HSE_STATUS_SUCCESS when it answered or ended the
  // request itself, HSE_STATUS_PENDING when the request has been handed on
  // (the completion routine ends it), HSE_STATUS_ERROR on failure.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
  // Nothing to release: settings and lists live until the process ends.
  BOOL TerminateExtension(DWORD flags);

  Engine& engine() { return engine_; }

 private:
  Engine& engine_;
};

// Called by the server once the child request has finished: writes the
// bottom insert where the page qualifies, frees the context and ends the
// request.
void WINAPI ExecUrlCompletion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes,
                              DWORD error);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_EXTENSION_VARNGUARD_EXTENSION_H_
