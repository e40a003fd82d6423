// One client connection of a worker process and the requests it carries:
// reading, mapping, the filter notifications, interceptors (wildcard
// extensions) and the real handler (static files, an upstream application or
// an extension library), and every byte of the response on its way out
// through the filters' raw-data hook.
//
// Internal to the worker; Asio and Beast are only included here and in the
// two files that implement the worker.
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/host_config.h"
#include "host/isapi_library.h"
#include "host/request_body.h"
#include "isapi/isapi.h"

namespace varnguard::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Concrete executor types throughout: the type-erased default executor
// costs a copy and a lookup on every operation.
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;
using ClientSocket = asio::basic_stream_socket<tcp, Strand>;
using UpstreamSocket = asio::basic_stream_socket<tcp, IoExecutor>;
using StrandTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                               asio::wait_traits<std::chrono::steady_clock>, Strand>;
template <typename T>
using Task = asio::awaitable<T, Strand>;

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

// Idle keep-alive connections to upstream applications, shared by the
// worker's threads.  The lock is only ever contended while a stuck library
// call is being compensated by a second thread.
struct UpstreamConnection {
  explicit UpstreamConnection(asio::io_context& io) : socket(io.get_executor()) {}
  UpstreamSocket socket;
  std::chrono::steady_clock::time_point idle_since;
};
class UpstreamPool {
 public:
  std::unique_ptr<UpstreamConnection> Take(const std::string& key);
  void Give(const std::string& key, std::unique_ptr<UpstreamConnection> connection, int keep);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle_;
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

// Where a handler's response goes: to the client as the response, or, for
// the child of an execute-URL call without headers, only its body.
struct Sink {
  bool suppress_headers = false;
  unsigned status = 0;
  std::uint64_t bytes = 0;
};

struct ExtensionCall;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WorkerContext& worker, Strand strand, ClientSocket socket, std::string pending);
  ~Session();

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
  bool Variable(std::string_view name, std::string* scratch, std::string_view* value);
  // Writes client bytes for a filter (its index) or an extension (-1).
  void IsapiWrite(const void* data, std::size_t size, int filter_index);
  void IsapiHead(const char* status, const char* headers, int filter_index);
  void* AllocMem(std::size_t size);
  http::fields* request_fields();
  http::fields* response_fields() { return current_response_fields_; }
  std::string* request_url() { return &url_; }
  std::string* request_method() { return &method_; }
  void DisableNotifications(int filter_index, DWORD flags);
  void AddResponseHeaders(std::string_view headers);
  void set_close() { close_ = true; }
  // SF_REQ_VG_BLOCK_INFO / HSE_REQ_VG_BLOCK_INFO: the check that refused the
  // request and its rule, for the access log.  The first report of a request
  // counts; texts are cut (a library could hand over anything).
  bool ReportBlock(const VG_BLOCK_INFO* info) {
    if (!info || info->cbSize < sizeof(VG_BLOCK_INFO) || !info->pszCheck || !*info->pszCheck) {
      return false;
    }
    if (block_check_.empty()) {
      block_check_.assign(info->pszCheck, strnlen(info->pszCheck, 64));
      block_rule_.assign(info->pszRule ? info->pszRule : "",
                         info->pszRule ? strnlen(info->pszRule, 512) : 0);
    }
    return true;
  }
  bool url_changed = false;

  // Runs `f` on the strand and returns its result; from the strand itself,
  // directly.
  template <typename F>
  auto OnStrand(F&& f) -> decltype(f());

  ExtensionCall* innermost_call = nullptr;

 private:
  friend struct ExtensionCall;
  struct FilterSlot {
    HTTP_FILTER_CONTEXT context;  // first: the library gets a pointer to it
    Session* session;
    int index;
  };
  struct Response {
    bool head_sent = false;
    bool chunked = false;
    bool raw = false;         // bytes without known framing: close afterwards
    bool head_only = false;   // HEAD, 204, 304
    bool cut_short = false;   // the producer failed mid-body: no closing chunk
    std::optional<std::uint64_t> length;
    std::uint64_t body_sent = 0;
    unsigned status = 0;
    // Raw-data filters may change a body the head announced by its length:
    // what they let out is framed anew for the client (see Deliver).
    bool reframe = false;
    bool reframe_head_done = false;
    std::string reframe_head;  // the head as the filters let it out, until its end
  };
  enum class Phase { kIdle, kHeader, kBody, kBusy, kUpstream, kWrite };

  // Both hold the session alive while they run.
  Task<void> Run(std::shared_ptr<Session> self);
  Task<void> Watchdog(std::shared_ptr<Session> self);
  Task<bool> ReadRequest();
  Task<bool> ServeRequest();
  Task<void> Dispatch(std::size_t first_interceptor, int depth, Sink& sink);
  Task<void> RunExtension(const ExtensionLibrary& library, std::size_t interceptor, int depth,
                          Sink& sink);
  Task<void> RunChild(ExtensionCall& call);
  Task<void> ServeStatic(Sink& sink);
  Task<void> ServeUpstream(const Upstream& upstream, Sink& sink);
  Task<void> Flush();
  Task<void> Close();
  void HandOffNow();

  // Request mapping.
  const Site* FindSite(std::string_view host_header) const;
  bool MapUrl();  // url_ from raw path; physical path; false: outside the root

  // Filters.  Returns NEXT, FINISHED, FINISHED_KEEP_CONN or ERROR.
  bool RequestNotifications();
  DWORD Notify(Notification notification, void* data);
  bool EndedByFilter(DWORD status);  // sets the close flags; true when the request is over

  // Output.
  void Emit(const char* data, std::size_t size, std::uint64_t exclude);
  // Whether a raw-data filter other than those in `exclude` will see bytes.
  bool RawFiltersActive(std::uint64_t exclude) const;
  // Bytes the filters let out, on their way to the client: framed anew
  // when the response is re-framed.
  void Deliver(const char* data, std::size_t size);
  void DeliverBody(const char* data, std::size_t size);
  // Marks a head with a stated length for re-framing when filters may
  // change its body.
  void MaybeReframe(std::uint64_t exclude, const Sink* sink);
  void SendHead(unsigned status, std::string_view reason, http::fields& fields, Sink& sink,
                std::optional<std::uint64_t> length, bool has_body);
  void SendBody(const char* data, std::size_t size, Sink& sink);
  void SendError(unsigned status, Sink& sink, std::string_view detail = {});
  void SendEarlyError(unsigned status, std::string_view reason);  // before any filter
  void FinishResponse();
  void WriteAccessLog();
  void SetDeadline(int seconds, Phase phase);
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  WorkerContext& worker_;
  Strand strand_;
  ClientSocket socket_;
  beast::flat_buffer buffer_;
  StrandTimer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  Phase phase_ = Phase::kIdle;
  std::optional<Phase> timed_out_;
  UpstreamConnection* upstream_in_use_ = nullptr;

  // Connection.
  std::string remote_addr_, local_addr_, remote_port_, local_port_;
  std::uint16_t local_port_number_ = 0;
  std::vector<FilterSlot> filter_slots_;
  std::vector<std::unique_ptr<char[]>> allocations_;  // AllocMem, until the connection ends
  bool any_request_ = false;
  bool closed_ = false;

  // Retiring.
  bool retiring_ = false;
  bool hand_off_ = false;
  std::atomic<bool> idle_{false};  // waiting for a request; read by the worker's retire
  std::shared_ptr<Barrier> barrier_;

  // Current request.
  std::optional<http::request_parser<SpooledBody>> parser_;
  std::string method_, target_, raw_path_, query_, url_, physical_, host_name_;
  std::string original_url_;
  std::optional<std::string> logged_target_;  // set by a filter's log notification
  std::string block_check_, block_rule_;      // set by ReportBlock
  unsigned version_ = 11;
  const Site* site_ = nullptr;
  bool keep_alive_ = false;
  bool close_ = false;     // close after this response
  bool finished_ = false;  // a filter or the extension ended the request: no more output
  bool output_closed_ = false;  // a raw-data hook ended the request: nothing more goes out
  std::string extra_headers_;
  std::vector<DWORD> disabled_;  // notifications a filter switched off for this request
  Response response_;
  std::uint64_t bytes_out_ = 0;
  std::chrono::steady_clock::time_point started_;
  const RequestBody* body_ = nullptr;  // the body handlers see (a child may get another)

  // Output buffers: out_ collects, writing_ is on its way.
  std::string out_, writing_;
  bool in_raw_pass_ = false;
  std::uint64_t raw_exclude_ = 0;
  std::string framed_;          // a chunk with its framing
  std::string upstream_chunk_;  // body bytes from an upstream
  std::string file_chunk_;      // bytes of a static file
  std::string upstream_head_;   // the request head for an upstream
  beast::flat_buffer upstream_buffer_;
  http::fields* current_response_fields_ = nullptr;

  friend class SessionAccess;
};

template <typename F>
auto Session::OnStrand(F&& f) -> decltype(f()) {
  if (strand_.running_in_this_thread()) return f();
  using R = decltype(f());
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<R> result;
  asio::post(strand_, [&] {
    R value = f();
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return std::move(*result);
}

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_SESSION_H_
