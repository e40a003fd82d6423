// One call of an extension library (HttpExtensionProc) for a request, with
// its EXTENSION_CONTROL_BLOCK and the callbacks behind it: server
// variables, WriteClient, ReadClient and the support functions, among them
// HSE_REQ_EXEC_URL's child requests and the completion routine.
//
// The call lives in the frame of Session::RunExtension; the extension's
// ConnID leads back to it.  Callbacks from the extension's own threads are
// carried over to the session's strand (Session::OnStrand).
#ifndef VARNGUARD_HOST_EXTENSION_CALL_H_
#define VARNGUARD_HOST_EXTENSION_CALL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/async_io.h"
#include "host/request_body.h"
#include "host/request_state.h"
#include "isapi/isapi.h"

namespace varnguard::host {

class Session;

// Nesting of child requests allowed below the request itself.
inline constexpr int kMaxChildDepth = 8;

struct ExtensionCall {
  ExtensionCall(Session& s, std::size_t interceptor_index, int call_depth, Sink& call_sink);

  // Fills the control block for `request` (the callbacks, the request's
  // texts, the part of the body in memory).  `content_type` is the
  // request's Content-Type header.
  void Prepare(RequestState& request, std::string_view content_type);
  // Points the block at the request's texts again (a child may have
  // changed and restored them).
  void PointAt(RequestState& request);

  // Wakes RunExtension's wait: something for the request's strand to do.
  void Wake() {
    poke = true;
    wake.cancel();
  }

  EXTENSION_CONTROL_BLOCK ecb;
  Session* session;
  std::size_t interceptor;  // index of its wildcard script map; npos for a real handler
  int depth;
  Sink* sink;
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* completion_context = nullptr;
  bool exec_pending = false;
  bool exec_running = false;
  bool done = false;
  bool poke = false;
  std::string exec_url, exec_method;
  std::optional<RequestBody> exec_entity;
  DWORD exec_flags = 0;
  bool child_ran = false;
  HSE_EXEC_URL_STATUS child_status{};
  std::uint64_t child_bytes = 0;
  std::string content_type;
  const RequestBody* body = nullptr;  // what ReadClient reads on from
  std::uint64_t read_offset = 0;
  StrandTimer wake;
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_EXTENSION_CALL_H_
