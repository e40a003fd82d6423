#include "host/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/ascii.h"
#include "host/access_log.h"
#include "host/request_framing.h"
#include "host/url_path.h"

namespace varnguard::host {

thread_local ThreadSlot* t_thread_slot = nullptr;

namespace {

constexpr std::size_t kRawBlock = 2048;
constexpr std::size_t kFlushAt = 256 * 1024;
constexpr int kMaxChildDepth = 8;
constexpr std::string_view kServer = "vgdhost/0.1";

auto Await(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable_t<Strand>{}, ec);
}

std::uint64_t Bit(int index) { return std::uint64_t{1} << index; }

// Reading and writing without a trip through the event loop when none is
// needed.  Beast's read operations post their completion even when the
// buffer already held every byte, and Asio's writes complete through the
// event loop even when the socket took everything at once; each such trip
// costs a queued operation, a strand hand-over and an allocation.  A request
// usually arrives in one read and an answer fits the socket's buffer, so
// these helpers do the work at once and leave waiting to the rare case.

// The parse step of one http::async_read_some: true when it is over (an
// error, or progress), false when the parser needs more bytes than `buffer`
// holds.
template <bool isRequest>
bool ParseBuffered(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer,
                   boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// The rest of one http::async_read_some once ParseBuffered wants more: reads
// until the parser makes progress, with Beast's errors (end_of_stream when
// the peer closed before a byte of the message; a partial message ends with
// the parser's verdict on the end of the stream).
template <typename Stream, bool isRequest>
Task<void> ReadMore(Stream& stream, beast::flat_buffer& buffer,
                    http::basic_parser<isRequest>& parser, boost::system::error_code& ec) {
  for (;;) {
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), Await(ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        co_return;
      }
      ec = {};
      parser.put_eof(ec);
      co_return;
    }
    if (ec || ParseBuffered(parser, buffer, ec)) co_return;
  }
}

// Reads until `done` holds for the parser, like http::async_read_header
// (done: the head is read) and http::async_read (done: all of it).
template <typename Stream, bool isRequest, typename Done>
Task<void> ReadUntil(Stream& stream, beast::flat_buffer& buffer,
                     http::basic_parser<isRequest>& parser, Done done,
                     boost::system::error_code& ec) {
  ec = {};
  while (!done(parser)) {
    if (!ParseBuffered(parser, buffer, ec)) co_await ReadMore(stream, buffer, parser, ec);
    if (ec) co_return;
  }
}
constexpr auto kHeadRead = [](const auto& parser) { return parser.is_header_done(); };
constexpr auto kAllRead = [](const auto& parser) { return parser.is_done(); };

// Sends what the socket takes at once (the socket is in non-blocking mode);
// returns how many bytes went.  A full socket buffer is no error: the caller
// awaits the rest.
template <typename Socket, typename Buffers>
std::size_t WriteNow(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : n;
}

// Writes the part of a request body kept outside memory, in pieces through
// a buffer that lives only as long as the writing.
template <typename Socket>
Task<void> WriteSpooled(Socket& socket, const RequestBody& body, boost::system::error_code& ec) {
  constexpr std::size_t kPiece = 64 * 1024;
  const auto piece = std::make_unique<char[]>(kPiece);
  for (std::uint64_t offset = body.in_memory().size(); offset < body.size();) {
    const long n = body.Read(offset, piece.get(), kPiece);
    if (n <= 0) {
      ec = boost::system::error_code(n < 0 ? errno : EIO, boost::system::system_category());
      co_return;
    }
    offset += static_cast<std::uint64_t>(n);
    const auto bytes = asio::buffer(piece.get(), static_cast<std::size_t>(n));
    const std::size_t sent = WriteNow(socket, bytes, ec);
    if (!ec && sent < bytes.size()) co_await asio::async_write(socket, bytes + sent, Await(ec));
    if (ec) co_return;
  }
}

// Deadlines need no better than a few milliseconds: the coarse clock costs
// a fraction of the precise one, on the same scale.
std::chrono::steady_clock::time_point CoarseNow() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// Copies a value and its terminating zero for a library: the size probe
// with no buffer, or a buffer too small, fails with the size needed.
BOOL CopyOut(std::string_view value, LPVOID buffer, LPDWORD size, DWORD* error) {
  if (!size) {
    *error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    *error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return TRUE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string_view StripColon(const char* name) {
  std::string_view n = name ? name : "";
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return n;
}

// Whether a header of the client's request stays with this hop.  The parser
// has told every header of its list by name, case-insensitively, and each
// of these is on that list: a header it did not know is never one of them.
bool IsHopByHop(http::field known) {
  switch (known) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::content_length:
      return true;
    default:
      return false;
  }
}

// Whether `name` is one of the tokens of a Connection header value.
bool ListedInConnection(std::string_view connection, std::string_view name) {
  std::size_t start = 0;
  while (start < connection.size()) {
    auto comma = connection.find(',', start);
    if (comma == std::string_view::npos) comma = connection.size();
    auto token = connection.substr(start, comma - start);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (EqualsIgnoreAsciiCase(token, name)) return true;
    start = comma + 1;
  }
  return false;
}

const char* ReasonOf(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// HTTP date of the current second, made once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm;
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

std::string HttpDateOf(std::time_t when) {
  std::tm tm;
  ::gmtime_r(&when, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string_view MimeType(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},         {".css", "text/css"},
      {".js", "application/javascript"}, {".json", "application/json"}, {".txt", "text/plain"},
      {".xml", "text/xml"},         {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".pdf", "application/pdf"},   {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// ---------------------------------------------------------------- the pool

std::unique_ptr<UpstreamConnection> UpstreamPool::Take(const std::string& key) {
  for (;;) {
    std::unique_ptr<UpstreamConnection> connection;
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.find(key);
      if (found == idle_.end() || found->second.empty()) return nullptr;
      connection = std::move(found->second.back());
      found->second.pop_back();
    }
    // An idle connection must have nothing to say: bytes that arrived
    // after its last answer (a second answer, a body after a HEAD answer)
    // would become the answer to this request, and an end of stream means
    // the application closed it.  Either way it goes.  Looked at on every
    // take, however briefly it rested.
    char byte;
    const ssize_t n = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return connection;
  }
}

void UpstreamPool::Give(const std::string& key, std::unique_ptr<UpstreamConnection> connection,
                        int keep) {
  connection->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  if (static_cast<int>(list.size()) < keep) list.push_back(std::move(connection));
}

// -------------------------------------------------------- extension calls

struct ExtensionCall {
  ExtensionCall(Session& s, std::size_t interceptor_index, int call_depth, Sink& call_sink)
      : session(&s), interceptor(interceptor_index), depth(call_depth), sink(&call_sink),
        wake(s.strand()) {}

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

  void Wake() {
    poke = true;
    wake.cancel();
  }
};

namespace {

ExtensionCall* CallOf(HCONN connection) { return static_cast<ExtensionCall*>(connection); }

BOOL WINAPI EcbGetServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
  ExtensionCall* call = CallOf(connection);
  if (!call || !name) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  const BOOL ok = call->session->OnStrand([&]() -> BOOL {
    std::string scratch;
    std::string_view value;
    if (!call->session->Variable(name, &scratch, &value)) {
      error = ERROR_INVALID_INDEX;
      return FALSE;
    }
    return CopyOut(value, buffer, size, &error);
  });
  if (!ok) SetLastError(error);
  return ok;
}

BOOL WINAPI EcbWriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  ExtensionCall* call = CallOf(connection);
  if (!call || !bytes || (!buffer && *bytes)) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & HSE_IO_ASYNC) return Fail(ERROR_NOT_SUPPORTED);
  return call->session->OnStrand([&]() -> BOOL {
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
  if (!call || !size || (!buffer && *size)) return Fail(ERROR_INVALID_PARAMETER);
  const long n = call->session->OnStrand([&]() -> long {
    return call->body ? call->body->Read(call->read_offset, static_cast<char*>(buffer), *size) : 0;
  });
  if (n < 0) return Fail(ERROR_NO_DATA);
  call->read_offset += static_cast<std::uint64_t>(n);
  *size = static_cast<DWORD>(n);
  return TRUE;
}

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
        session.IsapiHead(buffer ? static_cast<const char*>(buffer) : "200 OK",
                          reinterpret_cast<const char*>(data_type), -1);
        return TRUE;
      case HSE_REQ_SEND_URL_REDIRECT_RESP:
      case HSE_REQ_SEND_URL: {
        if (!buffer) break;
        const std::string headers = "Location: " + std::string(static_cast<const char*>(buffer)) +
                                    "\r\nContent-Length: 0\r\n\r\n";
        session.IsapiHead("302 Object Moved", headers.c_str(), -1);
        return TRUE;
      }
      case HSE_REQ_DONE_WITH_SESSION:
        call->done = true;
        call->Wake();
        return TRUE;
      case HSE_REQ_IO_COMPLETION:
        call->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        call->completion_context = static_cast<void*>(size);
        return TRUE;
      case HSE_REQ_EXEC_URL: {
        if (call->exec_pending || call->exec_running) {
          error = ERROR_INVALID_PARAMETER;  // one child at a time
          return FALSE;
        }
        const auto* info = static_cast<const HSE_EXEC_URL_INFO*>(buffer);
        call->exec_url = info && info->pszUrl ? info->pszUrl : "";
        call->exec_method = info && info->pszMethod ? info->pszMethod : "";
        call->exec_entity.reset();
        if (info && info->pEntity) {
          call->exec_entity.emplace(std::string_view(
              static_cast<const char*>(info->pEntity->lpbData), info->pEntity->cbAvailable));
        }
        call->exec_flags = info ? info->dwExecUrlFlags : 0;
        call->exec_pending = true;
        call->Wake();
        return TRUE;
      }
      case HSE_REQ_GET_EXEC_URL_STATUS: {
        if (!buffer || !call->child_ran) break;
        *static_cast<HSE_EXEC_URL_STATUS*>(buffer) = call->child_status;
        return TRUE;
      }
      case HSE_REQ_MAP_URL_TO_PATH: {
        if (!buffer || !size) break;
        std::string url(static_cast<const char*>(buffer));
        std::string normal;
        if (DecodeAndNormalizePath(url, &normal) != PathStatus::kOk) break;
        std::string_view root;
        std::string scratch;
        session.Variable("APPL_PHYSICAL_PATH", &scratch, &root);
        std::string path(root);
        if (!path.empty() && path.back() == '/') path.pop_back();
        path += normal;
        return CopyOut(path, buffer, size, &error);
      }
      case HSE_REQ_CLOSE_CONNECTION:
        session.set_close();
        return TRUE;
      case HSE_REQ_VG_BLOCK_INFO:
        if (session.ReportBlock(static_cast<const VG_BLOCK_INFO*>(buffer))) return TRUE;
        break;
      default:
        break;
    }
    if (!error) error = ERROR_INVALID_PARAMETER;
    return FALSE;
  });
  if (!ok) SetLastError(error);
  return ok;
}

}  // namespace

// -------------------------------------------------------- filter callbacks

class SessionAccess {
 public:
  static Session* Of(HTTP_FILTER_CONTEXT* pfc) {
    return pfc ? reinterpret_cast<Session::FilterSlot*>(pfc)->session : nullptr;
  }
  static int IndexOf(HTTP_FILTER_CONTEXT* pfc) {
    return reinterpret_cast<Session::FilterSlot*>(pfc)->index;
  }
};

namespace {

BOOL WINAPI FilterGetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                    LPDWORD size) {
  Session* session = SessionAccess::Of(pfc);
  if (!session || !name) return Fail(ERROR_INVALID_PARAMETER);
  std::string scratch;
  std::string_view value;
  if (!session->Variable(name, &scratch, &value)) return Fail(ERROR_INVALID_INDEX);
  DWORD error = 0;
  if (!CopyOut(value, buffer, size, &error)) return Fail(error);
  return TRUE;
}

BOOL WINAPI FilterAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  Session* session = SessionAccess::Of(pfc);
  if (!session) return Fail(ERROR_INVALID_PARAMETER);
  if (headers) session->AddResponseHeaders(headers);
  return TRUE;
}

BOOL WINAPI FilterWriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  Session* session = SessionAccess::Of(pfc);
  if (!session || !bytes || (!buffer && *bytes)) return Fail(ERROR_INVALID_PARAMETER);
  session->IsapiWrite(buffer, *bytes, SessionAccess::IndexOf(pfc));
  return TRUE;
}

VOID* WINAPI FilterAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  Session* session = SessionAccess::Of(pfc);
  return session ? session->AllocMem(size) : nullptr;
}

BOOL WINAPI FilterServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request,
                                        PVOID data, ULONG_PTR ul1, ULONG_PTR) {
  Session* session = SessionAccess::Of(pfc);
  if (!session) return Fail(ERROR_INVALID_PARAMETER);
  switch (request) {
    case SF_REQ_SEND_RESPONSE_HEADER:
      session->IsapiHead(data ? static_cast<const char*>(data) : "200 OK",
                         reinterpret_cast<const char*>(ul1), SessionAccess::IndexOf(pfc));
      return TRUE;
    case SF_REQ_ADD_HEADERS_ON_DENIAL:
    case SF_REQ_SET_NEXT_READ_SIZE:
      return TRUE;
    case SF_REQ_DISABLE_NOTIFICATIONS:
      session->DisableNotifications(SessionAccess::IndexOf(pfc), static_cast<DWORD>(ul1));
      return TRUE;
    case SF_REQ_VG_BLOCK_INFO:
      return session->ReportBlock(static_cast<const VG_BLOCK_INFO*>(data))
                 ? TRUE
                 : Fail(ERROR_INVALID_PARAMETER);
    default:
      return Fail(ERROR_NOT_SUPPORTED);
  }
}

// Header access for the request (PREPROC_HEADERS, AUTH_COMPLETE) and the
// response (SEND_RESPONSE).  Names carry their colon; "method", "url" and
// "version" stand for the parts of the request line.
BOOL GetHeaderOf(http::fields* fields, Session* session, bool request, LPSTR name, LPVOID buffer,
                 LPDWORD size) {
  if (!fields || !name) return Fail(ERROR_INVALID_PARAMETER);
  const std::string_view n = StripColon(name);
  std::string_view value;
  if (request && n == "method") {
    value = *session->request_method();
  } else if (request && n == "url") {
    value = *session->request_url();
  } else if (request && n == "version") {
    value = "HTTP/1.1";
  } else {
    const auto found = fields->find(beast::string_view(n.data(), n.size()));
    if (found == fields->end()) return Fail(ERROR_INVALID_INDEX);
    value = std::string_view(found->value().data(), found->value().size());
  }
  DWORD error = 0;
  if (!CopyOut(value, buffer, size, &error)) return Fail(error);
  return TRUE;
}

BOOL SetHeaderOf(http::fields* fields, Session* session, bool request, LPSTR name, LPSTR value,
                 bool add) {
  if (!fields || !name) return Fail(ERROR_INVALID_PARAMETER);
  const std::string_view n = StripColon(name);
  const std::string_view v = value ? value : "";
  if (request && n == "url") {
    *session->request_url() = std::string(v);
    session->url_changed = true;
    return TRUE;
  }
  if (request && n == "method") {
    *session->request_method() = std::string(v);
    return TRUE;
  }
  const beast::string_view bn(n.data(), n.size());
  if (!add) fields->erase(bn);
  // An empty value removes the header.
  if (!v.empty() || add) fields->insert(bn, beast::string_view(v.data(), v.size()));
  return TRUE;
}

BOOL WINAPI ReqGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  Session* s = SessionAccess::Of(pfc);
  return s ? GetHeaderOf(s->request_fields(), s, true, name, buffer, size) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI ReqSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Session* s = SessionAccess::Of(pfc);
  return s ? SetHeaderOf(s->request_fields(), s, true, name, value, false) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI ReqAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Session* s = SessionAccess::Of(pfc);
  return s ? SetHeaderOf(s->request_fields(), s, true, name, value, true) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI RespGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  Session* s = SessionAccess::Of(pfc);
  return s ? GetHeaderOf(s->response_fields(), s, false, name, buffer, size) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI RespSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Session* s = SessionAccess::Of(pfc);
  return s ? SetHeaderOf(s->response_fields(), s, false, name, value, false) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI RespAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Session* s = SessionAccess::Of(pfc);
  return s ? SetHeaderOf(s->response_fields(), s, false, name, value, true) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL WINAPI NoUserToken(HTTP_FILTER_CONTEXT*, HANDLE*) { return Fail(ERROR_NOT_SUPPORTED); }

}  // namespace

// ------------------------------------------------------------- the session

Session::Session(WorkerContext& worker, Strand strand, ClientSocket socket, std::string pending)
    : worker_(worker), strand_(std::move(strand)), socket_(std::move(socket)), watchdog_(strand_) {
  if (!pending.empty()) {
    auto space = buffer_.prepare(pending.size());
    std::memcpy(space.data(), pending.data(), pending.size());
    buffer_.commit(pending.size());
  }
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);  // for WriteNow
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_addr_ = remote.address().to_string();
    remote_port_ = std::to_string(remote.port());
  }
  const auto local = socket_.local_endpoint(ec);
  if (!ec) {
    local_addr_ = local.address().to_string();
    local_port_number_ = local.port();
    local_port_ = std::to_string(local.port());
  }
  const auto& filters = worker_.libraries().filters();
  filter_slots_.resize(filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    FilterSlot& slot = filter_slots_[i];
    std::memset(&slot.context, 0, sizeof slot.context);
    slot.context.cbSize = sizeof slot.context;
    slot.context.Revision = HTTP_FILTER_REVISION;
    slot.context.ServerContext = this;
    slot.context.GetServerVariable = FilterGetServerVariable;
    slot.context.AddResponseHeaders = FilterAddResponseHeaders;
    slot.context.WriteClient = FilterWriteClient;
    slot.context.AllocMem = FilterAllocMem;
    slot.context.ServerSupportFunction = FilterServerSupportFunction;
    slot.session = this;
    slot.index = static_cast<int>(i);
  }
  disabled_.assign(filters.size(), 0);
}

Session::~Session() = default;

namespace {
// A coroutine that ends with an exception: say so on the worker's stderr
// (nothing in the session throws by design; this is the last resort).
void Report(std::exception_ptr error) {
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
    socket_.cancel(ec);
  }
}

void Session::SetDeadline(int seconds, Phase phase) {
  phase_ = phase;
  deadline_ = CoarseNow() + std::chrono::seconds(seconds);
}

Task<void> Session::Watchdog([[maybe_unused]] std::shared_ptr<Session> self) {
  const Limits& limits = worker_.config().limits;
  const int shortest = std::min({limits.header_timeout_seconds, limits.body_timeout_seconds,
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
      socket_.cancel(ec);
      if (upstream_in_use_) upstream_in_use_->socket.cancel(ec);
    }
  }
}

Task<void> Session::Run([[maybe_unused]] std::shared_ptr<Session> self) {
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
    // retire yet, when the next request was at hand without a wait.
    HandOffNow();
    co_return false;
  }
  if (buffer_.size() == 0) {
    if (retiring_) co_return false;
    idle_ = true;
    SetDeadline(any_request_ ? limits.keepalive_timeout_seconds : limits.header_timeout_seconds,
                Phase::kIdle);
    const std::size_t n = co_await socket_.async_read_some(buffer_.prepare(8192), Await(ec));
    idle_ = false;
    buffer_.commit(n);
    if (ec) {
      if (retiring_ && hand_off_ && !timed_out_ && ec == asio::error::operation_aborted) {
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
    co_await ReadUntil(socket_, buffer_, *parser_, kHeadRead, ec);
  }
  ClearDeadline();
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
      SendEarlyError(501, "Not Implemented");
    } else {
      SendEarlyError(400, "Bad Request");
    }
    co_await Flush();
    co_return false;
  }
  if (timed_out_) {
    SendEarlyError(408, "Request Timeout");
  } else if (ec == http::error::header_limit) {
    // The parser keeps the target once it has read the request line.
    if (parser_->get().target().empty()) {
      SendEarlyError(414, "URI Too Long");
    } else {
      SendEarlyError(431, "Request Header Fields Too Large");
    }
  } else if (ec == http::error::body_limit) {
    SendEarlyError(413, "Payload Too Large");  // the announced length is too large
  } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
             ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    // The client went away in the middle of its request.
  } else {
    SendEarlyError(400, "Bad Request");
  }
  co_await Flush();
  co_return false;
}

const Site* Session::FindSite(std::string_view host) const {
  const Site* best = nullptr;
  int best_score = 0;
  for (const auto& site : worker_.config().sites) {
    for (const auto& binding : site.bindings) {
      if (binding.port != local_port_number_) continue;
      if (!binding.ip.empty() && binding.ip != local_addr_) continue;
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
  if (DecodeAndNormalizePath(raw_path_, &url_) != PathStatus::kOk) return false;
  physical_ = PhysicalPath(site_->document_root, url_);
  return true;
}

http::fields* Session::request_fields() { return parser_ ? &parser_->get().base() : nullptr; }

void Session::DisableNotifications(int filter_index, DWORD flags) {
  if (filter_index >= 0 && static_cast<std::size_t>(filter_index) < disabled_.size()) {
    disabled_[filter_index] |= flags;
  }
}

void Session::AddResponseHeaders(std::string_view headers) {
  extra_headers_.append(headers);
  if (!extra_headers_.empty() && extra_headers_.back() != '\n') extra_headers_ += "\r\n";
}

void* Session::AllocMem(std::size_t size) {
  allocations_.push_back(std::make_unique<char[]>(size ? size : 1));
  return allocations_.back().get();
}

DWORD Session::Notify(Notification notification, void* data) {
  const auto& chain = worker_.libraries().chain(notification);
  if (chain.empty()) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const auto& filters = worker_.libraries().filters();
  const DWORD flag = NotificationFlag(notification);
  for (const std::uint8_t index : chain) {
    if (disabled_[index] & flag) continue;
    DWORD status;
    {
      LibraryCall call;
      status = filters[index].proc(&filter_slots_[index].context, flag, data);
    }
    switch (status) {
      case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
      case SF_STATUS_REQ_FINISHED:
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
      case SF_STATUS_REQ_ERROR:
        return status;
      default:
        break;  // next notification, read next, or a value we do not know
    }
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

bool Session::EndedByFilter(DWORD status) {
  switch (status) {
    case SF_STATUS_REQ_FINISHED:
      finished_ = true;
      close_ = true;
      return true;
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
      finished_ = true;
      return true;
    case SF_STATUS_REQ_ERROR: {
      close_ = true;  // before the page, whose head says so
      if (!response_.head_sent) {
        // The page skips SEND_RESPONSE: a filter that failed there would
        // fail its own error page again, without end.
        for (auto& flags : disabled_) flags |= SF_NOTIFY_SEND_RESPONSE;
        Sink sink;
        SendError(500, sink);
      }
      finished_ = true;
      return true;
    }
    default:
      return false;
  }
}

// The request notifications, from PREPROC_HEADERS to AUTH_COMPLETE; true
// when a filter or a bad new URL ended the request.  A plain function, not
// part of the coroutine: its buffers (4 KB for the physical path) live on
// the stack for the call instead of in every request's coroutine frame.
bool Session::RequestNotifications() {
  bool ended = false;
  std::string_view path, query;
  if (!worker_.libraries().chain(Notification::kPreprocHeaders).empty()) {
    HTTP_FILTER_PREPROC_HEADERS headers{ReqGetHeader, ReqSetHeader, ReqAddHeader, 0, 0};
    url_changed = false;
    const std::string url_before = target_;
    url_ = target_;  // "url" reads and writes the request target while headers are processed
    ended = EndedByFilter(Notify(Notification::kPreprocHeaders, &headers));
    if (url_changed) target_ = url_;
    url_ = original_url_;
    if (!ended && target_ != url_before) {
      if (SplitTarget(target_, &path, &query) != PathStatus::kOk) {
        SendEarlyError(400, "Bad Request");
        ended = true;
      } else {
        raw_path_.assign(path);
        query_.assign(query);
        if (!MapUrl()) {
          SendEarlyError(400, "Bad Request");
          ended = true;
        }
      }
    }
  }
  if (!ended && !worker_.libraries().chain(Notification::kUrlMap).empty()) {
    char physical[4096];
    const std::size_t n = std::min(physical_.size(), sizeof physical - 1);
    std::memcpy(physical, physical_.data(), n);
    physical[n] = '\0';
    HTTP_FILTER_URL_MAP map{url_.c_str(), physical, sizeof physical};
    ended = EndedByFilter(Notify(Notification::kUrlMap, &map));
    physical[sizeof physical - 1] = '\0';
    physical_ = physical;
  }
  if (!ended && !worker_.libraries().chain(Notification::kAuthentication).empty()) {
    char user[SF_MAX_USERNAME] = "";
    char password[SF_MAX_PASSWORD] = "";
    HTTP_FILTER_AUTHENT authent{user, sizeof user, password, sizeof password};
    ended = EndedByFilter(Notify(Notification::kAuthentication, &authent));
  }
  if (!ended && !worker_.libraries().chain(Notification::kAuthComplete).empty()) {
    HTTP_FILTER_AUTH_COMPLETE_INFO info{ReqGetHeader, ReqSetHeader, ReqAddHeader, NoUserToken,
                                        0, FALSE, 0};
    ended = EndedByFilter(Notify(Notification::kAuthComplete, &info));
  }
  return ended;
}

Task<bool> Session::ServeRequest() {
  const Limits& limits = worker_.config().limits;
  auto& message = parser_->get();
  started_ = std::chrono::steady_clock::now();
  logged_target_.reset();
  block_check_.clear();
  block_rule_.clear();
  response_ = Response{};
  close_ = false;
  finished_ = false;
  output_closed_ = false;
  bytes_out_ = 0;
  extra_headers_.clear();
  std::fill(disabled_.begin(), disabled_.end(), 0);
  method_.assign(message.method_string().data(), message.method_string().size());
  target_.assign(message.target().data(), message.target().size());
  version_ = message.version();
  keep_alive_ = message.keep_alive();
  body_ = nullptr;
  site_ = nullptr;
  url_.clear();
  query_.clear();
  physical_.clear();

  // An absolute target names the host itself: it wins over the Host
  // header, and the request goes on in origin form with that host, so the
  // filters and the application see one and the same.
  if (StartsWithIgnoreAsciiCase(target_, "http://") || StartsWithIgnoreAsciiCase(target_, "https://")) {
    const std::size_t authority_start = target_.find("//") + 2;
    const std::size_t authority_end = target_.find_first_of("/?", authority_start);
    const std::string authority = target_.substr(authority_start, authority_end - authority_start);
    std::string origin = authority_end == std::string::npos ? "/" : target_.substr(authority_end);
    if (origin.front() == '?') origin.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos) {
      SendEarlyError(400, "Bad Request");
      WriteAccessLog();
      co_await Flush();
      co_return false;
    }
    message.set(http::field::host, authority);
    target_ = std::move(origin);
  }

  // Host name without its port.
  const auto host_field = message[http::field::host];
  std::string_view host(host_field.data(), host_field.size());
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  host_name_ = AsciiLower(host);

  // What the server refuses before any filter sees the request.
  std::string_view path, query;
  if (version_ >= 11 && host_field.empty()) {
    SendEarlyError(400, "Bad Request");
  } else if (!(site_ = FindSite(host_name_))) {
    SendEarlyError(400, "Bad Request");  // no site for this host name
  } else if (SplitTarget(target_, &path, &query) != PathStatus::kOk) {
    SendEarlyError(400, "Bad Request");
  } else {
    raw_path_.assign(path);
    query_.assign(query);
    if (!MapUrl()) {
      SendEarlyError(400, "Bad Request");  // a bad escape, or a path above the root
    } else if (message.has_content_length() && parser_->content_length() &&
               *parser_->content_length() > limits.max_body_bytes) {
      SendEarlyError(413, "Payload Too Large");
    }
  }
  if (close_) {
    WriteAccessLog();
    co_await Flush();
    co_return false;
  }
  original_url_ = url_;
  phase_ = Phase::kBusy;
  any_request_ = true;  // the filters see this connection from here on

  // Request notifications.
  bool ended = RequestNotifications();

  // Static files take no body: a request that ends there with another
  // method is refused before a byte of its body is read (and before a 100
  // Continue), and its connection ends since the body stays unread.
  if (!ended && !parser_->is_done() && method_ != "GET" && method_ != "HEAD" &&
      site_->ServesStatically(url_)) {
    close_ = true;
    Sink sink;
    SendError(405, sink);
    ended = true;
  }

  // The body, before a handler runs: its first part in memory, the rest in
  // the spool.
  if (!ended && !parser_->is_done()) {
    const auto expect = message[http::field::expect];
    if (version_ >= 11 && EqualsIgnoreAsciiCase(std::string_view(expect.data(), expect.size()),
                                                "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      SetDeadline(limits.body_timeout_seconds, Phase::kWrite);
      co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                 Await(ec));
    }
    while (!parser_->is_done()) {
      boost::system::error_code ec;
      SetDeadline(limits.body_timeout_seconds, Phase::kBody);
      if (!ParseBuffered(*parser_, buffer_, ec)) co_await ReadMore(socket_, buffer_, *parser_, ec);
      if (!ec) continue;
      if (timed_out_) {
        SendEarlyError(408, "Request Timeout");
      } else if (ec == http::error::body_limit) {
        SendEarlyError(413, "Payload Too Large");
      } else if (message.body().failed()) {
        worker_.body_store().ReportFailure(message.body().error());
        SendEarlyError(500, "Internal Server Error");
      } else if (ec != asio::error::eof && ec != http::error::partial_message &&
                 ec != asio::error::connection_reset) {
        SendEarlyError(400, "Bad Request");
      }
      close_ = true;
      ended = true;
      break;
    }
    ClearDeadline();
    phase_ = Phase::kBusy;
  }
  body_ = &message.body();

  if (!ended) {
    Sink sink;
    co_await Dispatch(0, 0, sink);
  }
  FinishResponse();
  Notify(Notification::kEndOfRequest, nullptr);
  if (!worker_.libraries().chain(Notification::kLog).empty()) {
    HTTP_FILTER_LOG log{remote_addr_.c_str(), "", host_name_.c_str(), method_.c_str(),
                        url_.c_str(), query_.c_str(), response_.status, 0,
                        static_cast<DWORD>(bytes_out_), static_cast<DWORD>(message.body().size()),
                        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started_)
                                               .count())};
    Notify(Notification::kLog, &log);
    // A filter that shortened what is logged (a secret in the path, say)
    // decides the access log's target too.
    if (log.pszTarget != url_.c_str() || log.pszParameters != query_.c_str()) {
      std::string target = log.pszTarget ? log.pszTarget : "";
      if (log.pszParameters && *log.pszParameters) target.append("?").append(log.pszParameters);
      logged_target_ = std::move(target);
    }
  }
  WriteAccessLog();
  // The body's memory and spool go back now, not when the next request
  // comes or the connection ends.
  body_ = nullptr;
  message.body().Clear();
  co_await Flush();
  co_return !close_ && keep_alive_ && !closed_ && !worker_.stopping();
}

// -------------------------------------------------------------- dispatch

Task<void> Session::Dispatch(std::size_t first_interceptor, int depth, Sink& sink) {
  const HostConfig& config = worker_.config();
  const auto& maps = site_->script_maps;
  for (std::size_t k = first_interceptor; k < maps.size() && maps[k].wildcard(); ++k) {
    const ScriptMap& map = maps[k];
    if (map.upstream) {
      co_await ServeUpstream(*map.upstream, sink);
      co_return;
    }
    const ExtensionLibrary* library = worker_.libraries().extension(map.library);
    if (!library || !config.ExtensionAllowed(map.library)) {
      SendError(404, sink, "The extension that handles this request is not allowed to run.");
      co_return;
    }
    if ((map.flags & kScriptMapCheckFile) && site_->serves_files) {
      struct stat st;
      if (::stat(physical_.c_str(), &st) != 0) {
        SendError(404, sink);
        co_return;
      }
    }
    co_await RunExtension(*library, k, depth, sink);
    co_return;
  }
  const std::string ext = PathExtension(url_);
  if (!ext.empty()) {
    for (const ScriptMap& map : maps) {
      if (map.wildcard() || map.ext != ext) continue;
      if (map.upstream) {
        co_await ServeUpstream(*map.upstream, sink);
        co_return;
      }
      const ExtensionLibrary* library = worker_.libraries().extension(map.library);
      if (!library || !config.ExtensionAllowed(map.library)) {
        SendError(404, sink, "The extension that handles this request is not allowed to run.");
        co_return;
      }
      co_await RunExtension(*library, std::string::npos, depth, sink);
      co_return;
    }
  }
  if (site_->upstream) {
    co_await ServeUpstream(*site_->upstream, sink);
  } else {
    co_await ServeStatic(sink);
  }
}

Task<void> Session::RunExtension(const ExtensionLibrary& library, std::size_t interceptor,
                                 int depth, Sink& sink) {
  ExtensionCall call(*this, interceptor, depth, sink);
  EXTENSION_CONTROL_BLOCK& ecb = call.ecb;
  std::memset(&ecb, 0, sizeof ecb);
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  ecb.ConnID = &call;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = method_.data();
  ecb.lpszQueryString = query_.data();
  ecb.lpszPathInfo = url_.data();
  ecb.lpszPathTranslated = physical_.data();
  // The part of the body in memory is at hand; ReadClient gives the rest.
  const std::string_view available = body_->in_memory();
  ecb.cbTotalBytes = static_cast<DWORD>(body_->size());
  ecb.cbAvailable = static_cast<DWORD>(available.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(const_cast<char*>(available.data()));
  call.body = body_;
  call.read_offset = available.size();
  const auto type = parser_->get()[http::field::content_type];
  call.content_type.assign(type.data(), type.size());
  ecb.lpszContentType = call.content_type.data();
  ecb.GetServerVariable = EcbGetServerVariable;
  ecb.WriteClient = EcbWriteClient;
  ecb.ReadClient = EcbReadClient;
  ecb.ServerSupportFunction = EcbServerSupportFunction;

  ExtensionCall* outer = innermost_call;
  innermost_call = &call;
  DWORD result;
  {
    LibraryCall guard;
    result = library.proc(&ecb);
  }
  for (;;) {
    if (!out_.empty()) co_await Flush();
    if (call.exec_pending) {
      call.exec_pending = false;
      call.exec_running = true;
      co_await RunChild(call);
      call.exec_running = false;
      innermost_call = &call;
      // The child may have changed the request's strings for its run; the
      // block points at them again as they are restored.
      ecb.lpszMethod = method_.data();
      ecb.lpszQueryString = query_.data();
      ecb.lpszPathInfo = url_.data();
      ecb.lpszPathTranslated = physical_.data();
      if (call.completion) {
        LibraryCall guard;
        call.completion(&ecb, call.completion_context, static_cast<DWORD>(call.child_bytes),
                        call.child_status.dwWin32Error);
      }
      continue;
    }
    // A pending request belongs to the extension until it says it is done,
    // even when the client has gone: its threads may still use the block.
    if (result != HSE_STATUS_PENDING || call.done) break;
    if (!call.poke) {
      boost::system::error_code ec;
      call.wake.expires_at(StrandTimer::time_point::max());
      co_await call.wake.async_wait(Await(ec));
    }
    call.poke = false;
  }
  innermost_call = outer;
  if (result == HSE_STATUS_ERROR && !response_.head_sent) SendError(500, sink);
  if (sink.status == 0) sink.status = response_.status;
}

Task<void> Session::RunChild(ExtensionCall& call) {
  Sink child;
  child.suppress_headers = (call.exec_flags & HSE_EXEC_URL_NO_HEADERS) || call.sink->suppress_headers;
  const std::string saved_method = method_, saved_target = target_, saved_raw = raw_path_,
                    saved_query = query_, saved_url = url_, saved_physical = physical_;
  const RequestBody* saved_body = body_;
  bool mapped = true;
  if (!call.exec_url.empty()) {
    target_ = call.exec_url;
    std::string_view path, query;
    mapped = SplitTarget(target_, &path, &query) == PathStatus::kOk;
    if (mapped) {
      raw_path_.assign(path);
      query_.assign(query);
      mapped = MapUrl();
    }
  }
  if (!call.exec_method.empty()) method_ = call.exec_method;
  if (call.exec_entity) body_ = &*call.exec_entity;
  std::size_t next = 0;
  if (call.exec_flags & HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR) {
    next = call.interceptor == std::string::npos ? site_->script_maps.size() : call.interceptor + 1;
  }
  if (!mapped) {
    SendError(400, child);
  } else if (call.depth >= kMaxChildDepth) {
    SendError(500, child, "Too many nested child requests.");
  } else {
    co_await Dispatch(next, call.depth + 1, child);
  }
  method_ = saved_method;
  target_ = saved_target;
  raw_path_ = saved_raw;
  query_ = saved_query;
  url_ = saved_url;
  physical_ = saved_physical;
  body_ = saved_body;
  call.child_ran = true;
  call.child_status.uHttpStatusCode = static_cast<USHORT>(child.status);
  call.child_status.uHttpSubStatus = 0;
  call.child_status.dwWin32Error = closed_ ? ERROR_NO_DATA : 0;
  call.child_bytes = child.bytes;
}

// ---------------------------------------------------------------- handlers

Task<void> Session::ServeStatic(Sink& sink) {
  if (method_ != "GET" && method_ != "HEAD") {
    SendError(405, sink);
    co_return;
  }
  std::string path = physical_;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SendError(404, sink);
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (url_.back() != '/') {
      http::fields fields;
      // From the normalised path, never the raw one: "//host/..%2fdir"
      // must not send the client to another host.
      std::string location = EncodePathForLocation(url_) + "/";
      if (!query_.empty()) location += "?" + query_;
      fields.set(http::field::location, location);
      fields.set(http::field::content_type, "text/html");
      SendHead(301, "Moved Permanently", fields, sink, 0, true);
      co_return;
    }
    if (path.back() != '/') path += '/';
    bool found = false;
    for (const auto& doc : site_->default_docs) {
      struct stat doc_st;
      if (::stat((path + doc).c_str(), &doc_st) == 0 && S_ISREG(doc_st.st_mode)) {
        path += doc;
        st = doc_st;
        found = true;
        break;
      }
    }
    if (!found) {
      SendError(403, sink, "Directory listing is not allowed.");
      co_return;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    SendError(404, sink);
    co_return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SendError(errno == EACCES ? 403 : 404, sink);
    co_return;
  }
  http::fields fields;
  const std::string_view mime = MimeType(PathExtension(path));
  fields.set(http::field::content_type, beast::string_view(mime.data(), mime.size()));
  const std::string modified = HttpDateOf(st.st_mtime);
  fields.set(http::field::last_modified, modified);
  const auto since = parser_->get()[http::field::if_modified_since];
  if (std::string_view(since.data(), since.size()) == modified) {
    ::close(fd);
    SendHead(304, "Not Modified", fields, sink, std::nullopt, false);
    co_return;
  }
  SendHead(200, "OK", fields, sink, static_cast<std::uint64_t>(st.st_size), true);
  if (method_ == "HEAD" && !sink.suppress_headers) {
    ::close(fd);
    co_return;
  }
  std::string& chunk = file_chunk_;
  chunk.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, 64 * 1024)));
  off_t offset = 0;
  while (offset < st.st_size && !output_closed_ && !closed_) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n <= 0) {
      close_ = true;  // the file shrank: the client cannot be told otherwise
      response_.cut_short = true;
      break;
    }
    offset += n;
    SendBody(chunk.data(), static_cast<std::size_t>(n), sink);
    if (out_.size() >= kFlushAt) co_await Flush();
  }
  ::close(fd);
}

Task<void> Session::ServeUpstream(const Upstream& upstream, Sink& sink) {
  const Limits& limits = worker_.config().limits;
  const std::string key = upstream.host + ":" + std::to_string(upstream.port);
  auto& message = parser_->get();

  // The request head as the application gets it: hop-by-hop headers go,
  // the client's address is appended to X-Forwarded-For, and the body is
  // framed by its length whatever framing the client used.
  std::string& head = upstream_head_;  // its room stays for the next request
  head.clear();
  head.append(method_).append(" ").append(target_).append(" HTTP/1.1\r\n");
  const auto connection = message[http::field::connection];
  const std::string_view connection_value(connection.data(), connection.size());
  std::string forwarded;
  bool has_host = false;
  for (const auto& field : message) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (IsHopByHop(field.name()) || ListedInConnection(connection_value, name)) continue;
    // A name with an underscore may stand for the dashed one in the
    // application's variables (X_Forwarded_For as HTTP_X_FORWARDED_FOR):
    // such headers stay behind, so both sides read the same headers.
    if (name.find('_') != std::string_view::npos) continue;
    if (field.name() == http::field::unknown && EqualsIgnoreAsciiCase(name, "x-forwarded-for")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += value;
      continue;
    }
    if (field.name() == http::field::host) has_host = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) head.append("Host: ").append(key).append("\r\n");
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += remote_addr_;
  head.append("X-Forwarded-For: ").append(forwarded).append("\r\n");
  const RequestBody& body = *body_;
  if (body.size() != 0 || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("\r\n");

  const bool idempotent = method_ == "GET" || method_ == "HEAD" || method_ == "OPTIONS" ||
                          method_ == "PUT" || method_ == "DELETE" || method_ == "TRACE";
  std::unique_ptr<UpstreamConnection> conn;
  // Room for a whole small answer at once: an empty buffer would make the
  // parser read it in pieces of 512 bytes.
  beast::flat_buffer& buffer = upstream_buffer_;
  buffer.clear();
  buffer.reserve(16 * 1024);
  std::optional<http::response_parser<http::buffer_body>> parser;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    conn = worker_.pool().Take(key);
    const bool reused = conn != nullptr;
    timed_out_.reset();
    SetDeadline(limits.upstream_timeout_seconds, Phase::kUpstream);
    if (!conn) {
      conn = std::make_unique<UpstreamConnection>(worker_.io());
      upstream_in_use_ = conn.get();
      boost::system::error_code parse_ec;
      const auto address = asio::ip::make_address(upstream.host, parse_ec);
      if (!parse_ec) {
        co_await conn->socket.async_connect(tcp::endpoint(address, upstream.port), Await(ec));
      } else {
        asio::ip::basic_resolver<tcp, IoExecutor> resolver(worker_.io().get_executor());
        const auto results = co_await resolver.async_resolve(
            upstream.host, std::to_string(upstream.port), Await(ec));
        if (!ec) co_await asio::async_connect(conn->socket, results, Await(ec));
      }
      if (!ec) conn->socket.set_option(tcp::no_delay(true), ec);
      if (!ec) conn->socket.non_blocking(true, ec);  // for WriteNow
      if (ec) break;
    }
    upstream_in_use_ = conn.get();
    const std::string_view first = body.in_memory();
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> buffers(
        std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(first.data(), first.size())});
    buffers.consume(WriteNow(conn->socket, buffers, ec));
    if (!ec && beast::buffer_bytes(buffers) != 0) {
      co_await asio::async_write(conn->socket, buffers, Await(ec));
    }
    if (!ec && body.spooled() != 0) co_await WriteSpooled(conn->socket, body, ec);
    if (!ec) {
      buffer.clear();
      for (;;) {
        parser.emplace();
        // No limit on what the application sends (boost::none is mishandled
        // by Beast 1.74: it compares every length as above the limit).
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (method_ == "HEAD") parser->skip(true);
        co_await ReadUntil(conn->socket, buffer, *parser, kHeadRead, ec);
        // Interim answers (100 Continue) are not passed on.
        if (ec || parser->get().result_int() >= 200) break;
      }
    }
    if (!ec) break;
    // A kept-alive connection the application had closed: try once more on
    // a fresh one when nothing came back and the request may be repeated.
    if (!reused || timed_out_ || buffer.size() != 0 || !idempotent) break;
    conn.reset();
  }
  if (ec) {
    upstream_in_use_ = nullptr;
    ClearDeadline();
    SendError(timed_out_ ? 504 : 502, sink, "The application behind this site did not answer.");
    co_return;
  }

  auto& response = parser->get();
  const unsigned status = response.result_int();
  // The application's headers go on as they are, less the hop-by-hop ones.
  http::fields& fields = response;
  const auto upstream_connection = response[http::field::connection];
  if (!upstream_connection.empty()) {
    const std::string listed(upstream_connection.data(), upstream_connection.size());
    std::vector<std::string> names;
    for (const auto& field : fields) {
      const std::string_view name(field.name_string().data(), field.name_string().size());
      if (ListedInConnection(listed, name)) names.emplace_back(name);
    }
    for (const auto& name : names) fields.erase(name);
  }
  for (const auto hop : {http::field::connection, http::field::keep_alive,
                         http::field::proxy_connection, http::field::te, http::field::trailer,
                         http::field::transfer_encoding, http::field::upgrade,
                         http::field::content_length}) {
    fields.erase(hop);
  }
  const bool has_body = !(method_ == "HEAD" || status == 204 || status == 304);
  std::optional<std::uint64_t> length;
  if (parser->content_length()) length = *parser->content_length();
  if (!has_body && method_ == "HEAD" && length) {
    fields.set(http::field::content_length, std::to_string(*length));
  }
  SendHead(status, std::string_view(response.reason().data(), response.reason().size()), fields,
           sink, has_body ? length : std::nullopt, has_body);
  // With a body of no stated length and no head sent (suppressed), the
  // bytes simply follow.
  bool complete = parser->is_done();
  if (has_body && !complete) {
    std::string& chunk = upstream_chunk_;
    chunk.resize(64 * 1024);
    while (!parser->is_done()) {
      response.body().data = chunk.data();
      response.body().size = chunk.size();
      SetDeadline(limits.upstream_timeout_seconds, Phase::kUpstream);
      // The body's first bytes usually came with the head: no wait for them.
      while (!ec && !parser->is_done()) {
        if (!ParseBuffered(*parser, buffer, ec)) co_await ReadMore(conn->socket, buffer, *parser, ec);
      }
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = chunk.size() - response.body().size;
      if (n) SendBody(chunk.data(), n, sink);
      if (ec) break;
      if (out_.size() >= kFlushAt) co_await Flush();
      if (output_closed_ || closed_) break;
    }
    complete = parser->is_done() && !ec;
    if (!complete) {
      close_ = true;  // the client got less than announced
      response_.cut_short = true;
    }
  }
  upstream_in_use_ = nullptr;
  ClearDeadline();
  if (complete && parser->keep_alive() && buffer.size() == 0) {
    worker_.pool().Give(key, std::move(conn), limits.upstream_keepalive);
  }
}

// ------------------------------------------------------------------ output

bool Session::RawFiltersActive(std::uint64_t exclude) const {
  for (const std::uint8_t index : worker_.libraries().chain(Notification::kSendRawData)) {
    if (!(exclude & Bit(index)) && !(disabled_[index] & SF_NOTIFY_SEND_RAW_DATA)) return true;
  }
  return false;
}

void Session::MaybeReframe(std::uint64_t exclude, const Sink* sink) {
  response_.reframe = response_.length && !response_.head_only && !(sink && sink->suppress_headers) &&
                      RawFiltersActive(exclude);
  if (response_.reframe && version_ < 11) close_ = true;  // the close ends the body
}

void Session::Deliver(const char* data, std::size_t size) {
  bytes_out_ += size;
  if (!response_.reframe || response_.reframe_head_done) {
    if (response_.reframe) {
      DeliverBody(data, size);
    } else {
      out_.append(data, size);
    }
    return;
  }
  // The head as the filters let it out: its length goes, and the body
  // that follows is framed by chunks (HTTP/1.1) or by the close (1.0).
  std::string& head = response_.reframe_head;
  head.append(data, size);
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  response_.reframe_head_done = true;
  const std::string rest = head.substr(end + 4);
  std::size_t start = 0;
  while (start < end + 2) {
    const std::size_t line_end = head.find("\r\n", start) + 2;
    const std::string_view line(head.data() + start, line_end - start);
    start = line_end;
    const std::string_view name = line.substr(0, line.find(':'));
    if (EqualsIgnoreAsciiCase(name, "Content-Length") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
        (version_ < 11 && EqualsIgnoreAsciiCase(name, "Connection"))) {
      continue;
    }
    out_.append(line);
  }
  out_.append(version_ < 11 ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n");
  head.clear();
  head.shrink_to_fit();
  if (!rest.empty()) DeliverBody(rest.data(), rest.size());
}

void Session::DeliverBody(const char* data, std::size_t size) {
  if (size == 0) return;
  if (version_ < 11) {
    out_.append(data, size);
    return;
  }
  char header[24];
  const int n = std::snprintf(header, sizeof header, "%zx\r\n", size);
  out_.append(header, static_cast<std::size_t>(n)).append(data, size).append("\r\n");
}

void Session::Emit(const char* data, std::size_t size, std::uint64_t exclude) {
  if (output_closed_ || closed_ || size == 0) return;
  const auto& chain = worker_.libraries().chain(Notification::kSendRawData);
  if (!RawFiltersActive(exclude)) {
    Deliver(data, size);
    return;
  }
  const auto& filters = worker_.libraries().filters();
  while (size > 0 && !output_closed_) {
    const std::size_t n = std::min(size, kRawBlock);
    char block[kRawBlock];
    std::memcpy(block, data, n);
    HTTP_FILTER_RAW_DATA raw{block, static_cast<DWORD>(n), static_cast<DWORD>(kRawBlock), 0};
    bool drop = false;
    for (const std::uint8_t index : chain) {
      if ((exclude & Bit(index)) || (disabled_[index] & SF_NOTIFY_SEND_RAW_DATA)) continue;
      const bool saved_in = in_raw_pass_;
      const std::uint64_t saved_exclude = raw_exclude_;
      in_raw_pass_ = true;
      raw_exclude_ = exclude | Bit(index);
      DWORD status;
      {
        LibraryCall call;
        status = filters[index].proc(&filter_slots_[index].context, SF_NOTIFY_SEND_RAW_DATA, &raw);
      }
      in_raw_pass_ = saved_in;
      raw_exclude_ = saved_exclude;
      if (status == SF_STATUS_REQ_HANDLED_NOTIFICATION) break;
      if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
          status == SF_STATUS_REQ_ERROR) {
        // The request ends here: this block and everything after it stay
        // behind; what the filter wrote itself has gone out before.
        drop = true;
        break;
      }
    }
    if (drop) {
      output_closed_ = true;
      close_ = true;
      finished_ = true;
      return;
    }
    if (raw.pvInData && raw.cbInData) {
      Deliver(static_cast<const char*>(raw.pvInData), raw.cbInData);
    }
    data += n;
    size -= n;
  }
}

void Session::IsapiWrite(const void* data, std::size_t size, int filter_index) {
  const std::uint64_t exclude =
      filter_index >= 0 ? (in_raw_pass_ ? raw_exclude_ : 0) | Bit(filter_index) : 0;
  Sink* sink = filter_index < 0 && innermost_call ? innermost_call->sink : nullptr;
  if (sink) sink->bytes += size;
  if (!response_.head_sent) {
    // Bytes without a head: the client gets them as they are, and the
    // connection ends with them.
    response_.head_sent = true;
    response_.raw = true;
  }
  if (response_.chunked && !(sink && sink->suppress_headers)) {
    char header[24];
    const int n = std::snprintf(header, sizeof header, "%zx\r\n", size);
    std::string framed(header, static_cast<std::size_t>(n));
    framed.append(static_cast<const char*>(data), size).append("\r\n");
    Emit(framed.data(), framed.size(), exclude);
    return;
  }
  response_.body_sent += size;
  Emit(static_cast<const char*>(data), size, exclude);
}

void Session::IsapiHead(const char* status, const char* headers, int filter_index) {
  const std::uint64_t exclude =
      filter_index >= 0 ? (in_raw_pass_ ? raw_exclude_ : 0) | Bit(filter_index) : 0;
  Sink* sink = filter_index < 0 && innermost_call ? innermost_call->sink : nullptr;
  const std::string_view status_text = status ? status : "200 OK";
  unsigned code = 0;
  for (char c : status_text) {
    if (c < '0' || c > '9') break;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  if (sink) sink->status = code;
  std::string_view block = headers ? headers : "";
  std::string_view header_part = block, rest;
  if (const auto end = block.find("\r\n\r\n"); end != std::string_view::npos) {
    header_part = block.substr(0, end + 2);
    rest = block.substr(end + 4);
  }
  if (sink && sink->suppress_headers) {
    // A child without headers: only what follows the head goes out.
    if (!rest.empty()) IsapiWrite(rest.data(), rest.size(), filter_index);
    return;
  }
  std::string head = "HTTP/1.1 ";
  head.append(status_text).append("\r\n");
  if (response_.head_sent) {
    // A second head is only more bytes to the client.
    head.append(header_part);
    if (!head.ends_with("\r\n")) head += "\r\n";
    head += "\r\n";
    head.append(rest);
    IsapiWrite(head.data(), head.size(), filter_index);
    return;
  }
  std::optional<std::uint64_t> length;
  bool has_connection = false;
  for (std::size_t start = 0; start < header_part.size();) {
    auto end = header_part.find('\n', start);
    if (end == std::string_view::npos) end = header_part.size();
    const auto line = header_part.substr(start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      bool digits = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits) length = n;
    } else if (EqualsIgnoreAsciiCase(name, "Connection")) {
      has_connection = true;
      if (ListedInConnection(value, "close")) close_ = true;
    } else if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      length.reset();
      close_ = true;
    }
  }
  head.append("Date: ").append(HttpDate()).append("\r\n");
  if (!length || !keep_alive_ || worker_.stopping()) {
    if (!has_connection) head.append("Connection: close\r\n");
    close_ = true;
  } else if (version_ == 10 && !has_connection) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(header_part);
  if (!header_part.empty() && !head.ends_with("\r\n")) head += "\r\n";
  head += "\r\n";
  response_.head_sent = true;
  response_.status = code;
  response_.length = length;
  response_.raw = !length.has_value();
  response_.head_only = method_ == "HEAD";
  MaybeReframe(exclude, sink);
  Emit(head.data(), head.size(), exclude);
  if (!rest.empty()) {
    response_.body_sent += rest.size();
    if (sink) sink->bytes += rest.size();
    Emit(rest.data(), rest.size(), exclude);
  }
}

void Session::SendHead(unsigned status, std::string_view reason, http::fields& fields, Sink& sink,
                       std::optional<std::uint64_t> length, bool has_body) {
  sink.status = status;
  if (sink.suppress_headers || finished_) return;
  if (!worker_.libraries().chain(Notification::kSendResponse).empty()) {
    HTTP_FILTER_SEND_RESPONSE send{RespGetHeader, RespSetHeader, RespAddHeader, status, 0};
    current_response_fields_ = &fields;
    const DWORD result = Notify(Notification::kSendResponse, &send);
    current_response_fields_ = nullptr;
    if (EndedByFilter(result)) return;
    if (send.HttpStatus >= 100 && send.HttpStatus <= 999 && send.HttpStatus != status) {
      status = send.HttpStatus;
      reason = ReasonOf(status);
      sink.status = status;
    }
  }
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
  bool chunked = false;
  const bool head_only = method_ == "HEAD" || !has_body;
  if (response_.head_sent) {
    // Another producer has answered already: these are more bytes for it.
  } else if (head_only) {
    if (length && has_body) fields.set(http::field::content_length, std::to_string(*length));
  } else {
    if (length) {
      fields.set(http::field::content_length, std::to_string(*length));
    } else if (version_ >= 11) {
      fields.set(http::field::transfer_encoding, "chunked");
      chunked = true;
    } else {
      close_ = true;
    }
  }
  if (close_ || !keep_alive_ || worker_.stopping()) {
    close_ = true;
    fields.set(http::field::connection, "close");
  } else if (version_ == 10) {
    fields.set(http::field::connection, "keep-alive");
  }
  if (fields.find(http::field::date) == fields.end()) {
    head.append("Date: ").append(HttpDate()).append("\r\n");
  }
  if (fields.find(http::field::server) == fields.end()) {
    head.append("Server: ").append(kServer).append("\r\n");
  }
  for (const auto& field : fields) {
    head.append(field.name_string().data(), field.name_string().size())
        .append(": ")
        .append(field.value().data(), field.value().size())
        .append("\r\n");
  }
  head.append(extra_headers_);
  head.append("\r\n");
  if (response_.head_sent) {
    IsapiWrite(head.data(), head.size(), -1);
    return;
  }
  response_.head_sent = true;
  response_.status = status;
  response_.length = head_only ? std::nullopt : length;
  response_.chunked = chunked;
  response_.head_only = head_only;
  response_.raw = !head_only && !length && !chunked;
  MaybeReframe(0, &sink);
  Emit(head.data(), head.size(), 0);
}

void Session::SendBody(const char* data, std::size_t size, Sink& sink) {
  // A filter ended the request at the handler's head: nothing of its body
  // follows what the filter sent.
  if (finished_) return;
  sink.bytes += size;
  if (sink.suppress_headers) {
    response_.body_sent += size;
    if (!response_.head_sent) {
      response_.head_sent = true;
      response_.raw = true;
    }
    Emit(data, size, 0);
    return;
  }
  if (response_.head_only) return;
  if (response_.chunked) {
    char header[24];
    const int n = std::snprintf(header, sizeof header, "%zx\r\n", size);
    std::string& framed = framed_;
    framed.assign(header, static_cast<std::size_t>(n));
    framed.append(data, size).append("\r\n");
    Emit(framed.data(), framed.size(), 0);
    return;
  }
  response_.body_sent += size;
  Emit(data, size, 0);
}

void Session::SendError(unsigned status, Sink& sink, std::string_view detail) {
  std::string body = "<html><head><title>" + std::to_string(status) + " " + ReasonOf(status) +
                     "</title></head><body><h1>" + std::to_string(status) + " " +
                     ReasonOf(status) + "</h1>";
  if (!detail.empty()) body.append("<p>").append(detail).append("</p>");
  body += "</body></html>\n";
  http::fields fields;
  fields.set(http::field::content_type, "text/html");
  if (status == 405) fields.set(http::field::allow, "GET, HEAD");
  SendHead(status, ReasonOf(status), fields, sink, body.size(), true);
  SendBody(body.data(), body.size(), sink);
}

void Session::SendEarlyError(unsigned status, std::string_view reason) {
  const std::string body = "<html><body><h1>" + std::to_string(status) + " " + std::string(reason) +
                           "</h1></body></html>\n";
  out_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason);
  out_.append("\r\nDate: ").append(HttpDate());
  out_.append("\r\nServer: ").append(kServer);
  out_.append("\r\nContent-Type: text/html\r\nContent-Length: ").append(std::to_string(body.size()));
  out_.append("\r\nConnection: close\r\n\r\n").append(body);
  bytes_out_ += body.size();
  response_.status = status;
  response_.head_sent = true;
  close_ = true;
  finished_ = true;
}

void Session::FinishResponse() {
  if (response_.chunked && !output_closed_) {
    Emit("0\r\n\r\n", 5, 0);
  }
  if (response_.reframe && !closed_) {
    if (!response_.reframe_head_done) {
      // The filters never let the head's end out: what came goes as it is.
      out_.append(response_.reframe_head);
      close_ = true;
    } else if (version_ >= 11 && !response_.cut_short) {
      // The body is over, whether the producer finished it or a filter
      // ended it: the client reads a complete answer either way.
      out_.append("0\r\n\r\n");
    }
  }
  const bool complete = response_.head_sent && !response_.raw &&
                        (response_.chunked || response_.head_only ||
                         (response_.length && response_.body_sent == *response_.length));
  if (!complete || output_closed_) close_ = true;
  if (parser_ && !parser_->is_done()) close_ = true;
}

Task<void> Session::Flush() {
  while (!out_.empty() && !closed_) {
    std::swap(out_, writing_);
    boost::system::error_code ec;
    // Usually the socket takes it all at once; the deadline only matters
    // for a client that does not read.
    const std::size_t sent = WriteNow(socket_, asio::buffer(writing_), ec);
    if (!ec && sent < writing_.size()) {
      const auto saved_deadline = deadline_;
      const Phase saved_phase = phase_;
      SetDeadline(worker_.config().limits.keepalive_timeout_seconds, Phase::kWrite);
      co_await asio::async_write(socket_, asio::buffer(writing_) + sent, Await(ec));
      deadline_ = saved_deadline;
      phase_ = saved_phase;
    }
    writing_.clear();
    if (ec) {
      out_.clear();
      close_ = true;
      output_closed_ = true;
      break;
    }
  }
}

Task<void> Session::Close() {
  boost::system::error_code ec;
  if (parser_ && parser_->got_some() && !parser_->is_done() && !timed_out_) {
    // The client may still be sending a request that was answered unread
    // (413, 405, a refused head).  Closing with its bytes unread would
    // reset the connection, and the reset can destroy the answer before
    // the client reads it: our side ends first, and what still comes is
    // read and dropped for a moment.
    constexpr auto kLingerTime = std::chrono::seconds(2);
    constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    StrandTimer linger(strand_, kLingerTime);
    linger.async_wait([self = shared_from_this()](boost::system::error_code timer_ec) {
      boost::system::error_code ignored;
      if (!timer_ec) self->socket_.cancel(ignored);
    });
    for (std::uint64_t dropped = 0; !ec && dropped < kLingerBytes;) {
      buffer_.clear();
      dropped += co_await socket_.async_read_some(buffer_.prepare(16384), Await(ec));
    }
    linger.cancel();
  }
  closed_ = true;
  watchdog_.cancel();
  if (any_request_) Notify(Notification::kEndOfNetSession, nullptr);
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  barrier_.reset();
  worker_.SessionEnded(this);
  co_return;
}

void Session::HandOffNow() {
  const char* data = static_cast<const char*>(buffer_.data().data());
  const std::string pending(data, buffer_.size());
  const int fd = ::dup(socket_.native_handle());
  closed_ = true;
  watchdog_.cancel();
  if (any_request_) Notify(Notification::kEndOfNetSession, nullptr);
  if (fd >= 0) worker_.HandOff(fd, pending);
  // Only this process's descriptor goes; the connection lives on in the
  // next worker.
  boost::system::error_code ec;
  socket_.close(ec);
  barrier_.reset();
  worker_.SessionEnded(this);
}

// ------------------------------------------------------- server variables

bool Session::Variable(std::string_view name, std::string* scratch, std::string_view* value) {
  if (!parser_) return false;
  const auto& message = parser_->get();
  if (StartsWithIgnoreAsciiCase(name, "HTTP_") && name.size() > 5) {
    // HTTP_ACCEPT_ENCODING is the header Accept-Encoding: underscores stand
    // for dashes, so a header spelt with underscores never answers here.
    const std::string_view header = name.substr(5);
    const auto matches = [header](std::string_view field_name) {
      if (field_name.size() != header.size()) return false;
      for (std::size_t i = 0; i < header.size(); ++i) {
        const char want = header[i] == '_' ? '-' : AsciiToLower(header[i]);
        if (AsciiToLower(field_name[i]) != want) return false;
      }
      return true;
    };
    // One header answers with its value as it is; several are joined in
    // `scratch`.
    int found = 0;
    for (const auto& field : message) {
      if (!matches(std::string_view(field.name_string().data(), field.name_string().size()))) {
        continue;
      }
      const std::string_view field_value(field.value().data(), field.value().size());
      if (++found == 1) {
        *value = field_value;
        continue;
      }
      if (found == 2) scratch->assign(*value);
      scratch->append(", ").append(field_value);
      *value = *scratch;
    }
    return found > 0;
  }
  if (StartsWithIgnoreAsciiCase(name, "HEADER_") && name.size() > 7) {
    const auto field = message.base().find(beast::string_view(name.data() + 7, name.size() - 7));
    if (field == message.base().end()) return false;
    *value = std::string_view(field->value().data(), field->value().size());
    return true;
  }
  const auto is = [&](std::string_view candidate) { return EqualsIgnoreAsciiCase(name, candidate); };
  if (is("QUERY_STRING")) {
    *value = query_;
  } else if (is("URL") || is("PATH_INFO") || is("SCRIPT_NAME")) {
    *value = url_;
  } else if (is("REQUEST_METHOD")) {
    *value = method_;
  } else if (is("SERVER_NAME")) {
    *value = host_name_.empty() ? std::string_view(local_addr_) : std::string_view(host_name_);
  } else if (is("SERVER_PORT")) {
    *value = local_port_;
  } else if (is("REMOTE_ADDR") || is("REMOTE_HOST")) {
    *value = remote_addr_;
  } else if (is("REMOTE_PORT")) {
    *value = remote_port_;
  } else if (is("LOCAL_ADDR")) {
    *value = local_addr_;
  } else if (is("SCRIPT_TRANSLATED") || is("PATH_TRANSLATED")) {
    *value = physical_;
  } else if (is("SERVER_PROTOCOL")) {
    *value = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  } else if (is("SERVER_SOFTWARE")) {
    *value = kServer;
  } else if (is("GATEWAY_INTERFACE")) {
    *value = "CGI/1.1";
  } else if (is("HTTPS")) {
    *value = "off";
  } else if (is("CONTENT_LENGTH")) {
    *scratch = std::to_string(body_ ? body_->size() : 0);
    *value = *scratch;
  } else if (is("CONTENT_TYPE")) {
    const auto type = message[http::field::content_type];
    *value = std::string_view(type.data(), type.size());
  } else if (is("INSTANCE_ID")) {
    *value = site_ ? std::string_view(site_->id) : std::string_view();
  } else if (is("APPL_MD_PATH")) {
    *scratch = "/LM/W3SVC/" + (site_ ? site_->id : std::string()) + "/ROOT";
    *value = *scratch;
  } else if (is("APPL_PHYSICAL_PATH")) {
    *scratch = site_ ? site_->document_root : std::string("/");
    if (scratch->back() != '/') *scratch += '/';
    *value = *scratch;
  } else if (is("UNENCODED_URL")) {
    *value = target_;
  } else if (is("AUTH_TYPE") || is("AUTH_USER") || is("LOGON_USER") || is("REMOTE_USER") ||
             is("AUTH_PASSWORD")) {
    *value = "";
  } else if (is("ALL_HTTP") || is("ALL_RAW")) {
    const bool raw = is("ALL_RAW");
    scratch->clear();
    for (const auto& field : message) {
      std::string header(field.name_string().data(), field.name_string().size());
      if (!raw) {
        for (char& c : header) c = c == '-' ? '_' : AsciiToUpper(c);
        scratch->append("HTTP_").append(header).append(":");
      } else {
        scratch->append(header).append(": ");
      }
      scratch->append(field.value().data(), field.value().size()).append(raw ? "\r\n" : "\n");
    }
    *value = *scratch;
  } else {
    return false;
  }
  return true;
}

// -------------------------------------------------------------- access log

void Session::WriteAccessLog() {
  thread_local std::string line;
  const auto field = [&](http::field which) -> std::string_view {
    if (!parser_) return {};
    const auto v = parser_->get()[which];
    return std::string_view(v.data(), v.size());
  };
  AccessRecord record;
  record.client = remote_addr_;
  record.when = std::time(nullptr);
  record.method = method_;
  record.target = logged_target_ ? std::string_view(*logged_target_) : std::string_view(target_);
  record.version = version_;
  record.status = response_.status;
  record.bytes = bytes_out_;
  record.referer = field(http::field::referer);
  record.user_agent = field(http::field::user_agent);
  record.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  record.block_check = block_check_;
  record.block_rule = block_rule_;
  FormatAccessLine(record, line, worker_.config().access_log_format);
  worker_.AccessLog(line);
}

}  // namespace varnguard::host
