#include "host/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/ascii.h"
#include "host/access_log.h"
#include "host/extension_call.h"
#include "host/request_framing.h"
#include "host/server_variables.h"
#include "host/url_path.h"

namespace varnguard::host {

thread_local ThreadSlot* t_thread_slot = nullptr;

// ------------------------------------------------------------- the session

Session::Session(WorkerContext& worker, Strand strand, ClientSocket socket, std::string pending,
                 ssl::context* tls)
    : worker_(worker),
      strand_(std::move(strand)),
      stream_(std::move(socket), tls),
      watchdog_(strand_),
      filters_(worker.libraries(), this, tls != nullptr),
      writer_(*this) {
  if (!pending.empty()) {
    auto space = buffer_.prepare(pending.size());
    std::memcpy(space.data(), pending.data(), pending.size());
    buffer_.commit(pending.size());
  }
  connection_.secure = stream_.secure();
  ClientSocket& client = stream_.socket();
  boost::system::error_code ec;
  client.non_blocking(true, ec);  // for WriteNow
  const auto remote = client.remote_endpoint(ec);
  if (!ec) {
    connection_.remote_addr = remote.address().to_string();
    connection_.remote_port = std::to_string(remote.port());
  }
  const auto local = client.local_endpoint(ec);
  if (!ec) {
    connection_.local_addr = local.address().to_string();
    connection_.local_port_number = local.port();
    connection_.local_port = std::to_string(local.port());
  }
}

Session::~Session() = default;

namespace {
// A coroutine that ends with an exception: say so on the worker's stderr
// (nothing in the session throws by design; this is the last resort).
void Report(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgdhost: worker %d: connection failed: %s\n", ::getpid(), e.what());
  } catch (...) {
    std::fprintf(stderr, "vgdhost: worker %d: connection failed\n", ::getpid());
  }
}
}  // namespace

void Session::Start() {
  asio::co_spawn(strand_, Run(shared_from_this()), Report);
  asio::co_spawn(strand_, Watchdog(shared_from_this()), Report);
}

void Session::Retire(std::shared_ptr<Barrier> barrier, bool hand_off) {
  retiring_ = true;
  hand_off_ = hand_off;
  if (closed_) return;
  if (idle_) {
    barrier_ = std::move(barrier);
    boost::system::error_code ec;
    stream_.socket().cancel(ec);
  }
}

void Session::SetDeadline(int seconds, Phase phase) {
  phase_ = phase;
  deadline_ = CoarseNow() + std::chrono::seconds(seconds);
}

Task<void> Session::Watchdog([[maybe_unused]] std::shared_ptr<Session> self) {
  const Limits& limits = worker_.config().limits;
  const int shortest =
      std::min({limits.header_timeout_seconds, limits.body_timeout_seconds,
                limits.keepalive_timeout_seconds, limits.upstream_timeout_seconds});
  const auto tick = std::clamp(std::chrono::milliseconds(shortest * 1000 / 4),
                               std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
  while (!closed_) {
    boost::system::error_code ec;
    watchdog_.expires_after(tick);
    co_await watchdog_.async_wait(Await(ec));
    if (closed_) break;
    if (CoarseNow() >= deadline_) {
      timed_out_ = phase_;
      deadline_ = std::chrono::steady_clock::time_point::max();
      stream_.socket().cancel(ec);
      if (upstream_in_use_) upstream_in_use_->socket.cancel(ec);
    }
  }
}

Task<void> Session::Run([[maybe_unused]] std::shared_ptr<Session> self) {
  if (stream_.secure()) {
    // A client that opens TLS and stalls is cut off like one that stalls
    // in its request head.
    boost::system::error_code ec;
    SetDeadline(worker_.config().limits.header_timeout_seconds, Phase::kHeader);
    co_await stream_.Handshake(ec);
    ClearDeadline();
    if (ec) {
      tls_failed_ = true;
      co_await Close();
      co_return;
    }
  }
  for (;;) {
    if (!co_await ReadRequest()) break;
    const bool keep = co_await ServeRequest();
    if (!keep || closed_) break;
  }
  if (!closed_) co_await Close();
}

Task<bool> Session::ReadRequest() {
  const Limits& limits = worker_.config().limits;
  boost::system::error_code ec;
  timed_out_.reset();
  if (worker_.handing_off()) {
    // After its response a busy connection goes to the next worker, with
    // the requests the client sent behind it that were read already.  The
    // worker's word, not the session's: the session may not have run its
    // retire yet, when the next request was at hand without a wait.  A
    // TLS connection's state cannot move to another process: it closes,
    // and the client opens a new one.
    if (!stream_.secure()) HandOffNow();
    co_return false;
  }
  if (buffer_.size() == 0) {
    if (retiring_) co_return false;
    idle_ = true;
    SetDeadline(any_request_ ? limits.keepalive_timeout_seconds : limits.header_timeout_seconds,
                Phase::kIdle);
    const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(8192), Await(ec));
    idle_ = false;
    buffer_.commit(n);
    if (ec) {
      if (retiring_ && hand_off_ && !timed_out_ && ec == asio::error::operation_aborted &&
          !stream_.secure()) {
        HandOffNow();
      }
      barrier_.reset();
      co_return false;
    }
    barrier_.reset();
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.max_request_bytes));
  parser_->body_limit(limits.max_body_bytes);
  parser_->get().body().Attach(&worker_.body_store());
  SetDeadline(limits.header_timeout_seconds, Phase::kHeader);
  // Usually the whole head is in buffer_ already: parsed without a wait.
  const bool parsed = ParseBuffered(*parser_, buffer_, ec);
  if (!ec && !(parsed && parser_->is_header_done())) {
    co_await ReadUntil(stream_, buffer_, *parser_, kHeadRead, ec);
  }
  ClearDeadline();
  // Answers from here on have no request to speak of: they go out as they
  // are, and the connection ends with them.
  if (!ec) {
    // Framing or a host that the application could read otherwise than we
    // do: refused here, and the connection ends with the answer.
    const auto& message = parser_->get();
    std::vector<std::string_view> codings;
    int hosts = 0;
    for (const auto& field : message) {
      if (field.name() == http::field::transfer_encoding) {
        codings.emplace_back(field.value().data(), field.value().size());
      } else if (field.name() == http::field::host) {
        ++hosts;
      }
    }
    const FramingVerdict verdict = CheckTransferEncoding(codings, message.version());
    if (verdict == FramingVerdict::kOk && hosts <= 1) co_return true;
    if (verdict == FramingVerdict::kNotImplemented) {
      writer_.SendEarlyError(nullptr, 501, "Not Implemented");
    } else {
      writer_.SendEarlyError(nullptr, 400, "Bad Request");
    }
    co_await Flush();
    co_return false;
  }
  if (timed_out_) {
    writer_.SendEarlyError(nullptr, 408, "Request Timeout");
  } else if (ec == http::error::header_limit) {
    // The parser keeps the target once it has read the request line.
    if (parser_->get().target().empty()) {
      writer_.SendEarlyError(nullptr, 414, "URI Too Long");
    } else {
      writer_.SendEarlyError(nullptr, 431, "Request Header Fields Too Large");
    }
  } else if (ec == http::error::body_limit) {
    // The announced length is too large.
    writer_.SendEarlyError(nullptr, 413, "Payload Too Large");
  } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
             ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    // The client went away in the middle of its request.
  } else {
    writer_.SendEarlyError(nullptr, 400, "Bad Request");
  }
  co_await Flush();
  co_return false;
}

const Site* Session::FindSite(std::string_view host) const {
  const Site* best = nullptr;
  int best_score = 0;
  for (const auto& site : worker_.config().sites) {
    for (const auto& binding : site.bindings) {
      if (binding.port != connection_.local_port_number) continue;
      if (!binding.ip.empty() && binding.ip != connection_.local_addr) continue;
      int score = 0;
      if (binding.host.empty()) {
        score = binding.ip.empty() ? 1 : 2;
      } else if (binding.host == host) {
        score = binding.ip.empty() ? 3 : 4;
      }
      if (score > best_score) {
        best = &site;
        best_score = score;
      }
    }
  }
  return best;
}

bool Session::MapUrl() {
  RequestState& r = current();
  if (DecodeAndNormalizePath(r.raw_path, &r.url) != PathStatus::kOk) return false;
  r.physical = PhysicalPath(r.site->document_root, r.url);
  return true;
}

void Session::DisableNotifications(int filter_index, DWORD flags) {
  if (request_ && filter_index >= 0 && static_cast<std::size_t>(filter_index) < kMaxFilters) {
    request_->disabled[filter_index] |= flags;
  }
}

void Session::AddResponseHeaders(std::string_view headers) {
  if (!request_) return;
  std::string& extra = request_->extra_headers;
  extra.append(headers);
  if (!extra.empty() && extra.back() != '\n') extra += "\r\n";
}

bool Session::EndedByFilter(DWORD status) {
  RequestState& r = current();
  switch (status) {
    case SF_STATUS_REQ_FINISHED:
      r.finished = true;
      r.close = true;
      return true;
    case SF_STATUS_REQ_FINISHED_KEEP_CONN: r.finished = true; return true;
    case SF_STATUS_REQ_ERROR: {
      r.close = true;  // before the page, whose head says so
      if (!r.response.head_sent) {
        // The page skips SEND_RESPONSE: a filter that failed there would
        // fail its own error page again, without end.
        for (auto& flags : r.disabled) flags |= SF_NOTIFY_SEND_RESPONSE;
        Sink sink;
        writer_.SendError(r, 500, sink);
      }
      r.finished = true;
      return true;
    }
    default: return false;
  }
}

// The request notifications, from PREPROC_HEADERS to AUTH_COMPLETE; true
// when a filter or a bad new URL ended the request.  A plain function, not
// part of the coroutine: its buffers (4 KB for the physical path) live on
// the stack for the call instead of in every request's coroutine frame.
bool Session::RequestNotifications() {
  RequestState& r = current();
  bool ended = false;
  std::string_view path, query;
  if (filters_.Wants(Notification::kPreprocHeaders)) {
    HTTP_FILTER_PREPROC_HEADERS headers{ReqGetHeader, ReqSetHeader, ReqAddHeader, 0, 0};
    r.url_changed = false;
    const std::string url_before = r.target;
    r.url = r.target;  // "url" reads and writes the request target while headers are processed
    ended = EndedByFilter(filters_.Notify(r, Notification::kPreprocHeaders, &headers));
    if (r.url_changed) r.target = r.url;
    r.url = r.original_url;
    if (!ended && r.target != url_before) {
      if (SplitTarget(r.target, &path, &query) != PathStatus::kOk) {
        writer_.SendEarlyError(&r, 400, "Bad Request");
        ended = true;
      } else {
        r.raw_path.assign(path);
        r.query.assign(query);
        if (!MapUrl()) {
          writer_.SendEarlyError(&r, 400, "Bad Request");
          ended = true;
        }
      }
    }
  }
  if (!ended && filters_.Wants(Notification::kUrlMap)) {
    char physical[4096];
    const std::size_t n = std::min(r.physical.size(), sizeof physical - 1);
    std::memcpy(physical, r.physical.data(), n);
    physical[n] = '\0';
    HTTP_FILTER_URL_MAP map{r.url.c_str(), physical, sizeof physical};
    ended = EndedByFilter(filters_.Notify(r, Notification::kUrlMap, &map));
    physical[sizeof physical - 1] = '\0';
    r.physical = physical;
  }
  if (!ended && filters_.Wants(Notification::kAuthentication)) {
    char user[SF_MAX_USERNAME] = "";
    char password[SF_MAX_PASSWORD] = "";
    HTTP_FILTER_AUTHENT authent{user, sizeof user, password, sizeof password};
    ended = EndedByFilter(filters_.Notify(r, Notification::kAuthentication, &authent));
  }
  if (!ended && filters_.Wants(Notification::kAuthComplete)) {
    HTTP_FILTER_AUTH_COMPLETE_INFO info{
        ReqGetHeader, ReqSetHeader, ReqAddHeader, NoUserToken, 0, FALSE, 0};
    ended = EndedByFilter(filters_.Notify(r, Notification::kAuthComplete, &info));
  }
  return ended;
}

Task<bool> Session::ServeRequest() {
  const Limits& limits = worker_.config().limits;
  auto& message = parser().get();
  // A fresh state for this request; only the room of the last one's
  // longer texts is kept.
  request_.emplace(request_ ? request_->Release() : TextRoom{});
  RequestState& r = *request_;
  r.started = std::chrono::steady_clock::now();
  r.method.assign(message.method_string().data(), message.method_string().size());
  r.target.assign(message.target().data(), message.target().size());
  r.version = message.version();
  r.keep_alive = message.keep_alive();

  // An absolute target names the host itself: it wins over the Host
  // header, and the request goes on in origin form with that host, so the
  // filters and the application see one and the same.
  if (StartsWithIgnoreAsciiCase(r.target, "http://") ||
      StartsWithIgnoreAsciiCase(r.target, "https://")) {
    const std::size_t authority_start = r.target.find("//") + 2;
    const std::size_t authority_end = r.target.find_first_of("/?", authority_start);
    const std::string authority = r.target.substr(authority_start, authority_end - authority_start);
    std::string origin = authority_end == std::string::npos ? "/" : r.target.substr(authority_end);
    if (origin.front() == '?') origin.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos) {
      writer_.SendEarlyError(&r, 400, "Bad Request");
      WriteAccessLog();
      co_await Flush();
      co_return false;
    }
    message.set(http::field::host, authority);
    r.target = std::move(origin);
  }

  // Host name without its port.
  const auto host_field = message[http::field::host];
  std::string_view host(host_field.data(), host_field.size());
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  r.host_name = AsciiLower(host);

  // What the server refuses before any filter sees the request.
  std::string_view path, query;
  // An HTTP/1.1 head without a host, no site for the host name, or a target
  // that does not split into path and query.
  if (r.version < 11 || !host_field.empty()) r.site = FindSite(r.host_name);
  if (!r.site || SplitTarget(r.target, &path, &query) != PathStatus::kOk) {
    writer_.SendEarlyError(&r, 400, "Bad Request");
  } else {
    r.raw_path.assign(path);
    r.query.assign(query);
    if (!MapUrl()) {
      // A bad escape, or a path above the root.
      writer_.SendEarlyError(&r, 400, "Bad Request");
    } else if (message.has_content_length() && parser().content_length() &&
               *parser().content_length() > limits.max_body_bytes) {
      writer_.SendEarlyError(&r, 413, "Payload Too Large");
    }
  }
  if (r.close) {
    WriteAccessLog();
    co_await Flush();
    co_return false;
  }
  r.original_url = r.url;
  phase_ = Phase::kBusy;
  any_request_ = true;  // the filters see this connection from here on

  // Request notifications.
  bool ended = RequestNotifications();

  // Static files take no body: a request that ends there with another
  // method is refused before a byte of its body is read (and before a 100
  // Continue), and its connection ends since the body stays unread.
  if (!ended && !parser().is_done() && r.method != "GET" && r.method != "HEAD" &&
      r.site->ServesStatically(r.url)) {
    r.close = true;
    Sink sink;
    writer_.SendError(r, 405, sink);
    ended = true;
  }

  // The body, before a handler runs: its first part in memory, the rest in
  // the spool.
  if (!ended && !parser().is_done()) {
    const auto expect = message[http::field::expect];
    if (r.version >= 11 &&
        EqualsIgnoreAsciiCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      SetDeadline(limits.body_timeout_seconds, Phase::kWrite);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 Await(ec));
    }
    while (!parser().is_done()) {
      boost::system::error_code ec;
      SetDeadline(limits.body_timeout_seconds, Phase::kBody);
      if (!ParseBuffered(parser(), buffer_, ec)) co_await ReadMore(stream_, buffer_, parser(), ec);
      if (!ec) continue;
      if (timed_out_) {
        writer_.SendEarlyError(&r, 408, "Request Timeout");
      } else if (ec == http::error::body_limit) {
        writer_.SendEarlyError(&r, 413, "Payload Too Large");
      } else if (message.body().failed()) {
        worker_.body_store().ReportFailure(message.body().error());
        writer_.SendEarlyError(&r, 500, "Internal Server Error");
      } else if (ec != asio::error::eof && ec != http::error::partial_message &&
                 ec != asio::error::connection_reset) {
        writer_.SendEarlyError(&r, 400, "Bad Request");
      }
      r.close = true;
      ended = true;
      break;
    }
    ClearDeadline();
    phase_ = Phase::kBusy;
  }
  r.body = &message.body();

  if (!ended) {
    Sink sink;
    co_await Dispatch(0, 0, sink);
  }
  writer_.Finish(r, !parser().is_done());
  filters_.Notify(r, Notification::kEndOfRequest, nullptr);
  LogNotification();
  WriteAccessLog();
  // The body's memory and spool go back now, not when the next request
  // comes or the connection ends.
  r.body = nullptr;
  message.body().Clear();
  co_await Flush();
  co_return !r.close && r.keep_alive && !closed_ && !worker_.stopping();
}

// SF_NOTIFY_LOG: a filter that shortens what is logged (a secret in the
// path, say) decides the access log's target too.
void Session::LogNotification() {
  if (!filters_.Wants(Notification::kLog)) return;
  RequestState& r = current();
  HTTP_FILTER_LOG log{connection_.remote_addr.c_str(),
                      "",
                      r.host_name.c_str(),
                      r.method.c_str(),
                      r.url.c_str(),
                      r.query.c_str(),
                      r.response.status,
                      0,
                      static_cast<DWORD>(r.bytes_out),
                      static_cast<DWORD>(parser().get().body().size()),
                      static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - r.started)
                                             .count())};
  filters_.Notify(r, Notification::kLog, &log);
  if (log.pszTarget != r.url.c_str() || log.pszParameters != r.query.c_str()) {
    std::string target = log.pszTarget ? log.pszTarget : "";
    if (log.pszParameters && *log.pszParameters) target.append("?").append(log.pszParameters);
    r.logged_target = std::move(target);
  }
}

// -------------------------------------------------------------- dispatch

Task<void> Session::Dispatch(std::size_t first_interceptor, int depth, Sink& sink) {
  RequestState& r = current();
  const HostConfig& config = worker_.config();
  const auto& maps = r.site->script_maps;
  for (std::size_t k = first_interceptor; k < maps.size() && maps[k].wildcard(); ++k) {
    const ScriptMap& map = maps[k];
    if (map.upstream) {
      co_await ServeUpstream(*map.upstream, sink);
      co_return;
    }
    const ExtensionLibrary* library = worker_.libraries().extension(map.library);
    if (!library || !config.ExtensionAllowed(map.library)) {
      writer_.SendError(r, 404, sink,
                        "The extension that handles this request is not allowed to run.");
      co_return;
    }
    if ((map.flags & kScriptMapCheckFile) && r.site->serves_files) {
      struct stat st;
      if (::stat(r.physical.c_str(), &st) != 0) {
        writer_.SendError(r, 404, sink);
        co_return;
      }
    }
    co_await RunExtension(*library, k, depth, sink);
    co_return;
  }
  const std::string ext = PathExtension(r.url);
  if (!ext.empty()) {
    for (const ScriptMap& map : maps) {
      if (map.wildcard() || map.ext != ext) continue;
      if (map.upstream) {
        co_await ServeUpstream(*map.upstream, sink);
        co_return;
      }
      const ExtensionLibrary* library = worker_.libraries().extension(map.library);
      if (!library || !config.ExtensionAllowed(map.library)) {
        writer_.SendError(r, 404, sink,
                          "The extension that handles this request is not allowed to run.");
        co_return;
      }
      co_await RunExtension(*library, std::string::npos, depth, sink);
      co_return;
    }
  }
  if (r.site->upstream) {
    co_await ServeUpstream(*r.site->upstream, sink);
  } else {
    co_await ServeStatic(sink);
  }
}

// ------------------------------------------------------------------ output

void Session::IsapiWrite(const void* data, std::size_t size, int filter_index) {
  if (!request_) return;
  Sink* sink = filter_index < 0 && innermost_call ? innermost_call->sink : nullptr;
  writer_.Write(*request_, data, size, filters_.ExcludeFor(filter_index), sink);
}

void Session::IsapiHead(const char* status, const char* headers, int filter_index) {
  if (!request_) return;
  Sink* sink = filter_index < 0 && innermost_call ? innermost_call->sink : nullptr;
  writer_.WriteHead(*request_, status, headers, filters_.ExcludeFor(filter_index), sink);
}

bool Session::RawFiltersActive(const RequestState& request, std::uint64_t exclude) const {
  return filters_.RawFiltersActive(request, exclude);
}

bool Session::FilterRawBlock(RequestState& request, HTTP_FILTER_RAW_DATA& raw,
                             std::uint64_t exclude) {
  return filters_.FilterRawBlock(request, raw, exclude);
}

bool Session::SendResponseNotification(RequestState& request, unsigned* status,
                                       http::fields& fields) {
  if (!filters_.Wants(Notification::kSendResponse)) return false;
  HTTP_FILTER_SEND_RESPONSE send{RespGetHeader, RespSetHeader, RespAddHeader, *status, 0};
  request.response_fields = &fields;
  const DWORD result = filters_.Notify(request, Notification::kSendResponse, &send);
  request.response_fields = nullptr;
  if (EndedByFilter(result)) return true;
  *status = send.HttpStatus;
  return false;
}

Sink* Session::extension_sink() { return innermost_call ? innermost_call->sink : nullptr; }

Task<void> Session::Flush() {
  std::string& out = writer_.out();
  while (!out.empty() && !closed_) {
    std::swap(out, writing_);
    boost::system::error_code ec;
    // Usually the socket takes it all at once; the deadline only matters
    // for a client that does not read.
    const std::size_t sent = WriteNow(stream_, asio::buffer(writing_), ec);
    if (!ec && sent < writing_.size()) {
      const auto saved_deadline = deadline_;
      const Phase saved_phase = phase_;
      SetDeadline(worker_.config().limits.keepalive_timeout_seconds, Phase::kWrite);
      co_await asio::async_write(stream_, asio::buffer(writing_) + sent, Await(ec));
      deadline_ = saved_deadline;
      phase_ = saved_phase;
    }
    writing_.clear();
    if (ec) {
      out.clear();
      if (request_) {
        request_->close = true;
        request_->output_closed = true;
      }
      break;
    }
  }
}

Task<void> Session::Close() {
  boost::system::error_code ec;
  ClientSocket& socket = stream_.socket();
  if (stream_.secure() && !tls_failed_) {
    // close_notify tells the client the answer is complete; its own is
    // waited for only a moment (a client that reads nothing more cannot
    // hold the connection either).
    co_await stream_.ShutdownTls(std::chrono::milliseconds(1000));
  }
  if (parser_ && parser_->got_some() && !parser_->is_done() && !timed_out_) {
    // The client may still be sending a request that was answered unread
    // (413, 405, a refused head).  Closing with its bytes unread would
    // reset the connection, and the reset can destroy the answer before
    // the client reads it: our side ends first, and what still comes is
    // read and dropped for a moment.
    constexpr auto kLingerTime = std::chrono::seconds(2);
    constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    StrandTimer linger(strand_, kLingerTime);
    linger.async_wait([self = shared_from_this()](boost::system::error_code timer_ec) {
      boost::system::error_code ignored;
      if (!timer_ec) self->stream_.socket().cancel(ignored);
    });
    for (std::uint64_t dropped = 0; !ec && dropped < kLingerBytes;) {
      buffer_.clear();
      dropped += co_await socket.async_read_some(buffer_.prepare(16384), Await(ec));
    }
    linger.cancel();
  }
  closed_ = true;
  watchdog_.cancel();
  if (any_request_) filters_.Notify(current(), Notification::kEndOfNetSession, nullptr);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  barrier_.reset();
  worker_.SessionEnded(this);
  co_return;
}

void Session::HandOffNow() {
  const char* data = static_cast<const char*>(buffer_.data().data());
  const std::string pending(data, buffer_.size());
  const int fd = ::dup(stream_.socket().native_handle());
  closed_ = true;
  watchdog_.cancel();
  if (any_request_) filters_.Notify(current(), Notification::kEndOfNetSession, nullptr);
  if (fd >= 0) worker_.HandOff(fd, pending);
  // Only this process's descriptor goes; the connection lives on in the
  // next worker.
  boost::system::error_code ec;
  stream_.socket().close(ec);
  barrier_.reset();
  worker_.SessionEnded(this);
}

// ------------------------------------------------------- server variables

bool Session::Variable(std::string_view name, std::string* scratch, std::string_view* value) {
  if (!parser_ || !request_) return false;
  return LookUpServerVariable(name, parser_->get().base(), *request_, connection_, scratch, value);
}

BOOL Session::GetVariable(std::string_view name, LPVOID buffer, LPDWORD size, DWORD* error) {
  if (!parser_ || !request_) {
    *error = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return GetServerVariable(name, parser_->get().base(), *request_, connection_, buffer, size,
                           error);
}

// -------------------------------------------------------------- access log

void Session::WriteAccessLog() {
  thread_local std::string line;
  const RequestState& r = current();
  const auto field = [&](http::field which) -> std::string_view {
    if (!parser_) return {};
    const auto v = parser_->get()[which];
    return std::string_view(v.data(), v.size());
  };
  AccessRecord record;
  record.client = connection_.remote_addr;
  record.when = std::time(nullptr);
  record.method = r.method;
  record.target = r.logged_target ? std::string_view(*r.logged_target) : std::string_view(r.target);
  record.version = r.version;
  record.status = r.response.status;
  record.bytes = r.bytes_out;
  record.referer = field(http::field::referer);
  record.user_agent = field(http::field::user_agent);
  record.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - r.started)
                      .count();
  record.block_check = r.block_check;
  record.block_rule = r.block_rule;
  FormatAccessLine(record, line, worker_.config().access_log_format);
  worker_.AccessLog(line);
}

}  // namespace varnguard::host
