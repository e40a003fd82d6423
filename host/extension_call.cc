// The extension call and its callbacks, and the Session steps that run an
// extension and the child requests it asks for.
#include "host/extension_call.h"

#include <cstring>

#include "host/server_variables.h"
#include "host/session.h"
#include "host/url_path.h"

namespace varnguard::host {

namespace {

// Sets the thread's last error and returns FALSE, the failure form every callback here uses.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Prepare stores the ExtensionCall in ConnID, so the HCONN the extension passes back is that call.
ExtensionCall* CallOf(HCONN connection) { return static_cast<ExtensionCall*>(connection); }

// The extension may call from its own threads, so the lookup runs on the session's strand through
// OnStrand. The error is captured inside and set on the calling thread afterwards, where the
// extension reads it.
BOOL WINAPI EcbGetServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
  ExtensionCall* call = CallOf(connection);
  if (!call || !name) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  const BOOL ok = call->session->OnStrand(
      [&]() -> BOOL { return call->session->GetVariable(name, buffer, size, &error); });
  if (!ok) SetLastError(error);
  return ok;
}

BOOL WINAPI EcbWriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  ExtensionCall* call = CallOf(connection);
  // A null buffer is allowed only for a zero-byte write.
  if (!call || !bytes || (!buffer && *bytes)) return Fail(ERROR_INVALID_PARAMETER);
  // Only synchronous writes are served; an asynchronous one fails with ERROR_NOT_SUPPORTED.
  if (flags & HSE_IO_ASYNC) return Fail(ERROR_NOT_SUPPORTED);
  return call->session->OnStrand([&]() -> BOOL {
    // Makes this call the innermost one before writing. It then wakes RunExtension, whose loop
    // flushes the buffered bytes before it waits again.
    call->session->innermost_call = call;
    call->session->IsapiWrite(buffer, *bytes, -1);
    call->Wake();
    return TRUE;
  });
}

BOOL WINAPI EcbReadClient(HCONN connection, LPVOID buffer, LPDWORD size) {
  // The bytes after cbAvailable, in order, from the part of the body kept
  // outside memory; 0 bytes once all of it was read.
  ExtensionCall* call = CallOf(connection);
  // A null buffer is allowed only for a zero-byte read.
  if (!call || !size || (!buffer && *size)) return Fail(ERROR_INVALID_PARAMETER);
  const long n = call->session->OnStrand([&]() -> long {
    // With no body the read gives 0 bytes. read_offset starts at cbAvailable (see Prepare). For a
    // 100-byte body with 60 bytes in memory, reads start at offset 60, and once 40 bytes have been
    // read they return 0.
    return call->body ? call->body->Read(call->read_offset, static_cast<char*>(buffer), *size) : 0;
  });
  // A negative result from Read becomes ERROR_NO_DATA, and read_offset moves only on success.
  if (n < 0) return Fail(ERROR_NO_DATA);
  call->read_offset += static_cast<std::uint64_t>(n);
  *size = static_cast<DWORD>(n);
  return TRUE;
}

// Each support request runs on the strand with this call made innermost. A break out of the switch
// fails the request with ERROR_INVALID_PARAMETER, unless a case already set another error.
BOOL WINAPI EcbServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size,
                                     LPDWORD data_type) {
  ExtensionCall* call = CallOf(connection);
  if (!call) return Fail(ERROR_INVALID_PARAMETER);
  Session& session = *call->session;
  DWORD error = 0;
  const BOOL ok = session.OnStrand([&]() -> BOOL {
    session.innermost_call = call;
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER:
        // With no status text given, 200 OK is sent; data_type carries the extra header lines.
        session.IsapiHead(buffer ? static_cast<const char*>(buffer) : "200 OK",
                          reinterpret_cast<const char*>(data_type), -1);
        return TRUE;
      case HSE_REQ_SEND_URL_REDIRECT_RESP:
      case HSE_REQ_SEND_URL: {
        if (!buffer) break;
        // Both redirect forms answer 302 with a Location header and an empty body; for example, a
        // buffer of "/next" gives "Location: /next".
        const std::string headers = "Location: " + std::string(static_cast<const char*>(buffer)) +
                                    "\r\nContent-Length: 0\r\n\r\n";
        session.IsapiHead("302 Object Moved", headers.c_str(), -1);
        return TRUE;
      }
      case HSE_REQ_DONE_WITH_SESSION:
        // Setting done ends RunExtension's loop on its next pass, even while the result is
        // pending.
        call->done = true;
        call->Wake();
        return TRUE;
      case HSE_REQ_IO_COMPLETION:
        // The routine is called from RunExtension after each child request. Its context arrives in
        // the size argument's slot.
        call->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        call->completion_context = static_cast<void*>(size);
        return TRUE;
      case HSE_REQ_EXEC_URL: {
        // Only one child at a time: a second HSE_REQ_EXEC_URL while one is queued or running
        // fails.
        if (call->exec_pending || call->exec_running) {
          error = ERROR_INVALID_PARAMETER;  // one child at a time
          return FALSE;
        }
        const auto* info = static_cast<const HSE_EXEC_URL_INFO*>(buffer);
        // An empty URL or method makes RunChild keep the request's own one.
        call->exec_url = info && info->pszUrl ? info->pszUrl : "";
        call->exec_method = info && info->pszMethod ? info->pszMethod : "";
        call->exec_entity.reset();
        if (info && info->pEntity) {
          call->exec_entity.emplace(std::string_view(
              static_cast<const char*>(info->pEntity->lpbData), info->pEntity->cbAvailable));
        }
        call->exec_flags = info ? info->dwExecUrlFlags : 0;
        // The child does not run on the extension's thread. RunExtension sees exec_pending in its
        // loop and awaits RunChild on the strand.
        call->exec_pending = true;
        call->Wake();
        return TRUE;
      }
      case HSE_REQ_GET_EXEC_URL_STATUS: {
        // A status exists only after a child has run; before that the request fails.
        if (!buffer || !call->child_ran) break;
        *static_cast<HSE_EXEC_URL_STATUS*>(buffer) = call->child_status;
        return TRUE;
      }
      case HSE_REQ_MAP_URL_TO_PATH: {
        if (!buffer || !size) break;
        std::string url(static_cast<const char*>(buffer));
        std::string normal;
        // The URL is decoded and normalized, then appended to APPL_PHYSICAL_PATH with the root's
        // trailing '/' dropped. For example, root "/site/" and normal path "/a/b.asp" give
        // "/site/a/b.asp".
        if (DecodeAndNormalizePath(url, &normal) != PathStatus::kOk) break;
        std::string_view root;
        std::string scratch;
        session.Variable("APPL_PHYSICAL_PATH", &scratch, &root);
        std::string path(root);
        if (!path.empty() && path.back() == '/') path.pop_back();
        path += normal;
        return CopyOut(path, buffer, size, &error);
      }
      case HSE_REQ_CLOSE_CONNECTION: session.set_close(); return TRUE;
      case HSE_REQ_VG_BLOCK_INFO:
        // When ReportBlock refuses the info, control falls out of the switch as a failure.
        if (session.ReportBlock(static_cast<const VG_BLOCK_INFO*>(buffer))) return TRUE;
        break;
      default: break;
    }
    if (!error) error = ERROR_INVALID_PARAMETER;
    return FALSE;
  });
  if (!ok) SetLastError(error);
  return ok;
}

}  // namespace

// The wake timer runs on the session's strand, so Wake's cancel and RunExtension's wait use one
// executor.
ExtensionCall::ExtensionCall(Session& s, std::size_t interceptor_index, int call_depth,
                             Sink& call_sink)
    : session(&s),
      interceptor(interceptor_index),
      depth(call_depth),
      sink(&call_sink),
      wake(s.strand()) {}

void ExtensionCall::Prepare(RequestState& request, std::string_view type) {
  // Zeroing the block first leaves every field not set here as zero or null.
  std::memset(&ecb, 0, sizeof ecb);
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  ecb.ConnID = this;
  ecb.dwHttpStatusCode = 200;
  PointAt(request);
  // The part of the body in memory is at hand; ReadClient gives the rest.
  const std::string_view available = request.body->in_memory();
  ecb.cbTotalBytes = static_cast<DWORD>(request.body->size());
  ecb.cbAvailable = static_cast<DWORD>(available.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(const_cast<char*>(available.data()));
  // body and read_offset let ReadClient go on past the bytes already handed over in lpbData.
  body = request.body;
  read_offset = available.size();
  content_type.assign(type);
  // lpszContentType points into the call's own copy, which lives as long as the call.
  ecb.lpszContentType = content_type.data();
  ecb.GetServerVariable = EcbGetServerVariable;
  ecb.WriteClient = EcbWriteClient;
  ecb.ReadClient = EcbReadClient;
  ecb.ServerSupportFunction = EcbServerSupportFunction;
}

// The block holds raw pointers into the request's strings. After those strings are reassigned, it
// must be pointed at them again.
void ExtensionCall::PointAt(RequestState& request) {
  ecb.lpszMethod = request.method.data();
  ecb.lpszQueryString = request.query.data();
  ecb.lpszPathInfo = request.url.data();
  ecb.lpszPathTranslated = request.physical.data();
}

// Calls HttpExtensionProc once. Then, while the result is HSE_STATUS_PENDING and the extension has
// not reported done, it runs queued child requests and sleeps on the wake timer between callbacks.
// innermost_call is saved and restored around the whole call, so an outer extension sees its own
// call again afterwards.
Task<void> Session::RunExtension(const ExtensionLibrary& library, std::size_t interceptor,
                                 int depth, Sink& sink) {
  RequestState& r = current();
  ExtensionCall call(*this, interceptor, depth, sink);
  const auto type = parser().get()[http::field::content_type];
  call.Prepare(r, std::string_view(type.data(), type.size()));
  EXTENSION_CONTROL_BLOCK& ecb = call.ecb;

  ExtensionCall* outer = innermost_call;
  innermost_call = &call;
  DWORD result;
  {
    LibraryCall guard;
    result = library.proc(&ecb);
  }
  for (;;) {
    // Bytes go out before a wait for the extension, not between its steps:
    // a child's answer and what the extension adds after it leave together.
    if (call.exec_pending) {
      call.exec_pending = false;
      call.exec_running = true;
      co_await RunChild(call);
      call.exec_running = false;
      // A child may run extensions of its own that change innermost_call, so it is set back here.
      innermost_call = &call;
      // The child may have changed the request's strings for its run; the
      // block points at them again as they are restored.
      call.PointAt(r);
      if (call.completion) {
        LibraryCall guard;
        // The completion routine receives the child's byte count and its Win32 error, which is
        // ERROR_NO_DATA when the client had closed.
        call.completion(&ecb, call.completion_context, static_cast<DWORD>(call.child_bytes),
                        call.child_status.dwWin32Error);
      }
      continue;
    }
    // A pending request belongs to the extension until it says it is done,
    // even when the client has gone: its threads may still use the block.
    if (result != HSE_STATUS_PENDING || call.done) break;
    if (!call.poke) {
      // Nothing else sends buffered output while the extension works, so it is flushed before
      // sleeping.
      if (!writer_.out().empty()) co_await Flush();
      if (call.poke || call.done) {
        // The extension moved while the bytes went out.
        call.poke = false;
        continue;
      }
      boost::system::error_code ec;
      // A timer that never expires serves as an event: only Wake's cancel ends the wait, and the
      // resulting error is left in ec unused.
      call.wake.expires_at(StrandTimer::time_point::max());
      co_await call.wake.async_wait(Await(ec));
    }
    call.poke = false;
  }
  innermost_call = outer;
  // An extension that failed before any head went out gets a 500; otherwise the answer stays as
  // sent.
  if (result == HSE_STATUS_ERROR && !r.response.head_sent) writer_.SendError(r, 500, sink);
  // A status already put in the sink is kept; otherwise the sink takes the response's status.
  if (sink.status == 0) sink.status = r.response.status;
}

// Runs the child inside the same RequestState. It saves the method, target, paths, query and body,
// overwrites them from the exec fields, dispatches, and restores them. It then records the outcome
// for HSE_REQ_GET_EXEC_URL_STATUS and the completion routine.
Task<void> Session::RunChild(ExtensionCall& call) {
  RequestState& r = current();
  Sink child;
  // Header suppression is inherited, so a child of a suppressed child stays suppressed too.
  child.suppress_headers =
      (call.exec_flags & HSE_EXEC_URL_NO_HEADERS) || call.sink->suppress_headers;
  const std::string saved_method = r.method, saved_target = r.target, saved_raw = r.raw_path,
                    saved_query = r.query, saved_url = r.url, saved_physical = r.physical;
  const RequestBody* saved_body = r.body;
  bool mapped = true;
  if (!call.exec_url.empty()) {
    r.target = call.exec_url;
    std::string_view path, query;
    // A target that does not split or map gets a 400 written into the child's own sink.
    mapped = SplitTarget(r.target, &path, &query) == PathStatus::kOk;
    if (mapped) {
      r.raw_path.assign(path);
      r.query.assign(query);
      mapped = MapUrl();
    }
  }
  if (!call.exec_method.empty()) r.method = call.exec_method;
  if (call.exec_entity) r.body = &*call.exec_entity;
  std::size_t next = 0;
  // With this flag, dispatch starts after the calling wildcard map: interceptor 2 gives next 3. A
  // real handler (npos) starts past all the script maps.
  if (call.exec_flags & HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR) {
    next =
        call.interceptor == std::string::npos ? r.site->script_maps.size() : call.interceptor + 1;
  }
  if (!mapped) {
    writer_.SendError(r, 400, child);
  } else if (call.depth >= kMaxChildDepth) {
    writer_.SendError(r, 500, child, "Too many nested child requests.");
  } else {
    co_await Dispatch(next, call.depth + 1, child);
  }
  r.method = saved_method;
  r.target = saved_target;
  r.raw_path = saved_raw;
  r.query = saved_query;
  r.url = saved_url;
  r.physical = saved_physical;
  r.body = saved_body;
  call.child_ran = true;
  call.child_status.uHttpStatusCode = static_cast<USHORT>(child.status);
  call.child_status.uHttpSubStatus = 0;
  // closed_ reports the client as gone to the extension through the child's status.
  call.child_status.dwWin32Error = closed_ ? ERROR_NO_DATA : 0;
  call.child_bytes = child.bytes;
}

}  // namespace varnguard::host
