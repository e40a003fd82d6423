// One client connection of a worker process and the requests it carries:
// the connection loop (read a request, serve it, keep the connection or end
// it, hand it to the next worker) and the road of each request through
// mapping, the filter notifications, interceptors (wildcard extensions) and
// the real handler.  The pieces it uses live beside it: the per-request
// state (request_state.h), the response framing and raw-data pass
// (response_writer.h), the filters' contexts (filter_chain.h), extension
// calls (extension_call.h), the handlers for static files (static_files.cc)
// and upstreams (proxy.cc, upstream_pool.h), and the server variables.
//
// Internal to the worker; Asio and Beast are only included by the host's
// own files.
//
// Threads: all of a session's work runs on its strand.  Library code (filter
// hooks, extension procedures, completion routines) is called directly on
// that strand; an extension's callbacks from threads of its own are carried
// over to the strand and the caller waits for them.
#ifndef VARNGUARD_HOST_SESSION_H_
#define VARNGUARD_HOST_SESSION_H_

#include <utility>  // before Asio, for g++ 12 with coroutines

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/async_io.h"
#include "host/filter_chain.h"
#include "host/host_config.h"
#include "host/isapi_library.h"
#include "host/request_body.h"
#include "host/request_state.h"
#include "host/response_writer.h"
#include "host/tls.h"
#include "host/upstream_pool.h"
#include "isapi/isapi.h"

namespace varnguard::host {

// Bytes collected for the client before a handler waits for them to go.
inline constexpr std::size_t kFlushAt = 256 * 1024;

class Session;

// Counts calls into library code per request thread, so the worker can tell
// a thread that is stuck in one (see Worker's monitor).
struct ThreadSlot {
  std::atomic<std::uint32_t> calls{0};  // odd while inside a library call
};
extern thread_local ThreadSlot* t_thread_slot;
class LibraryCall {
 public:
  LibraryCall() { Bump(); }
  ~LibraryCall() { Bump(); }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

 private:
  static void Bump() {
    if (t_thread_slot) {
      t_thread_slot->calls.store(t_thread_slot->calls.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
    }
  }
};

// Releases its callback when the last holder lets go: the worker's retire
// command is answered once every session has decided what to do.
class Barrier {
 public:
  explicit Barrier(std::function<void()> done) : done_(std::move(done)) {}
  ~Barrier() {
    if (done_) done_();
  }

 private:
  std::function<void()> done_;
};

// The parts of the worker a session uses.
class WorkerContext {
 public:
  virtual ~WorkerContext() = default;
  virtual asio::io_context& io() = 0;
  virtual const HostConfig& config() const = 0;
  virtual const Libraries& libraries() const = 0;
  virtual UpstreamPool& pool() = 0;
  virtual BodyStore& body_store() = 0;
  virtual void SessionEnded(Session* session) = 0;
  // Hands a connection over to the next worker; false when there is none.
  virtual bool HandOff(int fd, const std::string& pending) = 0;
  virtual void AccessLog(std::string_view line) = 0;
  // True once the worker stops without a successor: answers say
  // "Connection: close".  Any thread.
  virtual bool stopping() const = 0;
  // True once the worker hands its connections to a successor.  Any thread.
  virtual bool handing_off() const = 0;
};

struct ExtensionCall;

class Session : public std::enable_shared_from_this<Session>, private ResponseHooks {
 public:
  // `tls`: the context of a secure listening address, else null.
  Session(WorkerContext& worker, Strand strand, ClientSocket socket, std::string pending,
          ssl::context* tls = nullptr);
  ~Session() override;

  // Serves the connection until it ends; returns when it is closed or
  // handed off.
  void Start();

  // The worker retires (hand_off: to a successor) or stops: an idle
  // connection is handed off or closed now, a busy one after its response.
  // Runs on the session's strand.
  void Retire(std::shared_ptr<Barrier> barrier, bool hand_off);

  Strand& strand() { return strand_; }
  // Whether it waits for the client's next request.  Any thread.
  bool idle() const { return idle_.load(std::memory_order_relaxed); }

  // ---- called by the library callbacks (on the strand) ----
  // The request under way (or the last one, while the connection ends);
  // null before the first.
  RequestState* request() { return request_ ? &*request_ : nullptr; }
  http::fields* request_fields() { return parser_ ? &parser_->get().base() : nullptr; }
  FilterChain& filters() { return filters_; }
  bool Variable(std::string_view name, std::string* scratch, std::string_view* value);
  // GetServerVariable: fails with the error in `*error`.
  BOOL GetVariable(std::string_view name, LPVOID buffer, LPDWORD size, DWORD* error);
  // Writes client bytes for a filter (its index) or an extension (-1).
  void IsapiWrite(const void* data, std::size_t size, int filter_index);
  void IsapiHead(const char* status, const char* headers, int filter_index);
  void DisableNotifications(int filter_index, DWORD flags);
  void AddResponseHeaders(std::string_view headers);
  void set_close() {
    if (request_) request_->close = true;
  }
  // SF_REQ_VG_BLOCK_INFO / HSE_REQ_VG_BLOCK_INFO: the check that refused the
  // request and its rule, for the access log.  The first report of a request
  // counts; texts are cut (a library could hand over anything).
  bool ReportBlock(const VG_BLOCK_INFO* info) {
    if (!info || info->cbSize < sizeof(VG_BLOCK_INFO) || !info->pszCheck || !*info->pszCheck) {
      return false;
    }
    if (request_ && request_->block_check.empty()) {
      request_->block_check.assign(info->pszCheck, strnlen(info->pszCheck, 64));
      request_->block_rule.assign(info->pszRule ? info->pszRule : "",
                                  info->pszRule ? strnlen(info->pszRule, 512) : 0);
    }
    return true;
  }

  // Runs `f` on the strand and returns its result; from the strand itself,
  // directly.
  template <typename F>
  auto OnStrand(F&& f) -> decltype(f());

  ExtensionCall* innermost_call = nullptr;

 private:
  enum class Phase { kIdle, kHeader, kBody, kBusy, kUpstream, kWrite };

  // Both hold the session alive while they run.
  Task<void> Run(std::shared_ptr<Session> self);
  Task<void> Watchdog(std::shared_ptr<Session> self);
  Task<bool> ReadRequest();
  Task<bool> ServeRequest();
  // The request's handlers, in the order a request meets them.
  Task<void> Dispatch(std::size_t first_interceptor, int depth, Sink& sink);
  Task<void> RunExtension(const ExtensionLibrary& library, std::size_t interceptor, int depth,
                          Sink& sink);                             // extension_call.cc
  Task<void> RunChild(ExtensionCall& call);                        // extension_call.cc
  Task<void> ServeStatic(Sink& sink);                              // static_files.cc
  Task<void> ServeUpstream(const Upstream& upstream, Sink& sink);  // proxy.cc
  Task<void> Flush();
  Task<void> Close();
  void HandOffNow();

  // The request being served and the parser that read it.  Every step of a
  // request (ServeRequest and what it calls) runs after ReadRequest made the
  // parser and ServeRequest the state, and neither is emptied again while
  // the session lives: the optionals only let both be made anew for each
  // request.
  RequestState& current() {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): made before any step runs, see above
    return *request_;
  }
  http::request_parser<SpooledBody>& parser() {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): made before any step runs, see above
    return *parser_;
  }

  // Request mapping.
  const Site* FindSite(std::string_view host_header) const;
  bool MapUrl();  // url from raw path; physical path; false: outside the root

  // Filters: true when a filter or a bad new URL ended the request.
  bool RequestNotifications();
  // Sets the request's close flags for a filter's result; true when the
  // request is over.
  bool EndedByFilter(DWORD status);
  void LogNotification();
  void WriteAccessLog();

  // ResponseHooks.
  bool RawFiltersActive(const RequestState& request, std::uint64_t exclude) const override;
  bool FilterRawBlock(RequestState& request, HTTP_FILTER_RAW_DATA& raw,
                      std::uint64_t exclude) override;
  bool SendResponseNotification(RequestState& request, unsigned* status,
                                http::fields& fields) override;
  bool stopping() const override { return worker_.stopping(); }
  bool closed() const override { return closed_; }
  Sink* extension_sink() override;

  void SetDeadline(int seconds, Phase phase);
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  WorkerContext& worker_;
  Strand strand_;
  ClientStream stream_;
  beast::flat_buffer buffer_;
  StrandTimer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  Phase phase_ = Phase::kIdle;
  std::optional<Phase> timed_out_;
  UpstreamConnection* upstream_in_use_ = nullptr;

  // Connection.
  ConnectionInfo connection_;
  FilterChain filters_;
  ResponseWriter writer_;
  bool any_request_ = false;
  bool closed_ = false;
  bool tls_failed_ = false;  // the handshake failed: no close_notify

  // Retiring.
  bool retiring_ = false;
  bool hand_off_ = false;
  std::atomic<bool> idle_{false};  // waiting for a request; read by the worker's retire
  std::shared_ptr<Barrier> barrier_;

  // The request being read, then served: its parser is made anew for every
  // request in ReadRequest, its state in ServeRequest.
  std::optional<http::request_parser<SpooledBody>> parser_;
  std::optional<RequestState> request_;

  // Buffers whose room stays from one request to the next.
  std::string writing_;         // bytes on their way to the client
  std::string upstream_chunk_;  // body bytes from an upstream
  std::string file_chunk_;      // bytes of a static file
  std::string upstream_head_;   // the request head for an upstream
  beast::flat_buffer upstream_buffer_;
};

template <typename F>
auto Session::OnStrand(F&& f) -> decltype(f()) {
  if (strand_.running_in_this_thread()) return f();
  using R = decltype(f());
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<R> result;  // set once, on the strand
  asio::post(strand_, [&] {
    R value = f();
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  while (!result) cv.wait(lock);
  return std::move(*result);
}

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_SESSION_H_
