/*
 * Runs vgdhost as a child process whose stdout and stderr share one pipe, talks HTTP to it over
 * loopback sockets, optionally through OpenSSL, and stands up a scripted upstream application for
 * it to forward to. Spawn and WaitFor serve both RunVgdhost, which runs a command to its end, and
 * VgdhostProcess, which keeps an instance running, reads its ports from "listening on" lines and
 * returns once a "ready (worker" line appears. HttpClient gathers bytes in buffer_ through Fill
 * and leaves whatever follows one response for the next read. Upstream accepts on one thread,
 * serves each connection on its own thread by route, and records requests under a mutex.
 */
#include "tests/host/host_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/ascii.h"

extern char** environ;

namespace varnguard::testing {
namespace {

// How much longer a program the tests start may take to answer: under
// ThreadSanitizer every allocation goes through its allocator, and vgdhost
// with the package's rules needs minutes to compile them on a busy machine.
#ifdef VARNGUARD_TEST_SLOW_PROGRAMS
constexpr int kSlowFactor = 8;
#else
// With 1, RunVgdhost waits up to 30 s for each piece of output and Start up to 60 s for each line;
// with 8 these become 240 s and 480 s.
constexpr int kSlowFactor = 1;
#endif

using Clock = std::chrono::steady_clock;

// The parent's entries whose names are not in `extra` come first, then one name=value for each
// pair, so a name given in `extra` replaces the inherited entry instead of appearing twice. The
// returned pointers point into *storage, which must outlive them and stay untouched.
std::vector<char*> Environment(const std::map<std::string, std::string>& extra,
                               std::vector<std::string>* storage) {
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) storage->push_back(entry);
  }
  for (const auto& [name, value] : extra) storage->push_back(name + "=" + value);
  std::vector<char*> out;
  for (auto& entry : *storage) out.push_back(entry.data());
  out.push_back(nullptr);
  return out;
}

// Runs vgdhost with stdin from /dev/null and stdout and stderr on one pipe. Returns the pid and
// puts the read end in *out_fd, or returns -1 with both pipe ends closed.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int* out_fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> argv_storage = args;
  // argv[0] is the binary's path, which posix_spawn also uses as the file to run, with no PATH
  // search.
  argv_storage.insert(argv_storage.begin(), VgdhostPath());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  auto envp = Environment(env, &env_storage);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  *out_fd = pipe_fds[0];
  return pid;
}

// Waits for the child's end through a process descriptor; its exit code,
// 128 + the signal that ended it, or -1 when it still runs after `limit`.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd polls readable when the process ends, so this waits at most `limit` without a sleep
  // loop. When pidfd_open fails there is no wait, and the check below runs at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
  }
  int status;
  // WNOHANG reaps the child only if it has already ended; any other result counts as still
  // running. A child ended by SIGKILL (9) gives 128 + 9 = 137.
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string VgdhostPath() { return VGDHOST_BINARY; }

std::string TestLibrary(const std::string& name) {
  return std::string(VG_TEST_LIBRARY_DIR) + "/lib" + name + ".so";
}

RunResult RunVgdhost(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  RunResult result;
  int fd = -1;
  const pid_t pid = Spawn(args, env, &fd);
  // A failed spawn returns exit_code -1 and empty output.
  if (pid < 0) return result;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reads until end-of-file, a read error, or 30 s times kSlowFactor with no output at all; only
    // then does it wait for the exit.
    if (::poll(&p, 1, 30000 * kSlowFactor) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  result.exit_code = WaitFor(pid, std::chrono::seconds(30 * kSlowFactor));
  return result;
}

// ------------------------------------------------------------------ process

VgdhostProcess::~VgdhostProcess() {
  // A running process gets 10 s after SIGTERM; if it still runs, SIGKILL and 5 more seconds to
  // reap it. A successful Terminate has already cleared pid_.
  if (pid_ > 0 && Terminate(std::chrono::seconds(10)) < 0) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_, std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Returns the next whole line without its newline and removes it from output_, reading more from
// the pipe as needed. False on the deadline, end-of-file or a read error, with any partial line
// kept in output_.
bool VgdhostProcess::ReadLine(std::string* line, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto newline = output_.find('\n');
    if (newline != std::string::npos) {
      *line = output_.substr(0, newline);
      output_.erase(0, newline + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool VgdhostProcess::Start(const std::vector<std::string>& args, const std::filesystem::path& dir,
                           const std::map<std::string, std::string>& env) {
  // Kept so Reset can point a second vgdhost at the same control path.
  control_ = (dir / "control").string();
  env_ = env;
  std::vector<std::string> all = args;
  all.emplace_back("--control");
  all.push_back(control_);
  pid_ = Spawn(all, env, &out_fd_);
  if (pid_ < 0) return false;
  std::string seen;
  std::string line;
  // Generous: a sanitizer build on a busy machine compiles the rules slowly.
  while (ReadLine(&line, std::chrono::seconds(60 * kSlowFactor))) {
    // ReadLine removes what it returns from output_, so the lines are kept here to be put back.
    seen += line + "\n";
    const auto at = line.find("listening on ");
    if (at != std::string::npos) {
      // The port is the number after the last ':'. A line ending in ":8080" gives 8080, and stoi
      // ignores anything after the digits. Ports are kept in the order their lines appear.
      const auto colon = line.rfind(':');
      ports_.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
    }
    if (line.find("ready (worker") != std::string::npos) {
      // Puts the lines already read back in front of anything buffered after the ready line, so
      // output() still starts from the beginning.
      output_ = seen + output_;
      return true;
    }
  }
  output_ = seen + output_;
  return false;
}

// Drains only what the pipe holds at this moment (poll with timeout 0), then returns everything
// printed since Start; the fd check comes before poll, so poll never sees -1.
std::string VgdhostProcess::output() {
  for (;;) {
    pollfd p{out_fd_, POLLIN, 0};
    if (out_fd_ < 0 || ::poll(&p, 1, 0) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  return output_;
}

// A separate `vgdhost reset` run with the same environment and this instance's control path.
RunResult VgdhostProcess::Reset() { return RunVgdhost({"reset", "--control", control_}, env_); }

void VgdhostProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int VgdhostProcess::Wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  const int code = WaitFor(pid_, limit);
  // Only a wait that saw the end clears pid_, so the destructor still stops a process that
  // outlived `limit`; output() then collects whatever it printed last.
  if (code >= 0) pid_ = -1;
  output();
  return code;
}

int VgdhostProcess::Terminate(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = WaitFor(pid_, limit);
  if (code >= 0) pid_ = -1;
  output();
  return code;
}

// ------------------------------------------------------------------- client

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  // A case-insensitive linear search; with a repeated header, the first value wins.
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::uint16_t port) {
  // On connect failure, fd_ is -1 and connected() is false.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpClient::HttpClient(std::uint16_t port, const TlsClientOptions& options) : HttpClient(port) {
  // The plain constructor already failed to connect, so there is nothing to shake hands over.
  if (fd_ < 0) {
    tls_error_ = "no connection";
    return;
  }
  // A stalled server cannot hold a read forever.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // tls_context_ and tls_ are stored as soon as they exist, so the destructor frees them even
  // after a failed handshake.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  tls_context_ = context;
  // Old protocol versions are offered when asked for, so a refusal is the
  // server's.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
  if (options.min_version) SSL_CTX_set_min_proto_version(context, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(context, options.max_version);
  // Only ca_file is trusted, and SSL_VERIFY_PEER makes an unverifiable server certificate fail the
  // handshake. SSL_set1_host adds a check of the certificate's name against server_name.
  SSL_CTX_load_verify_locations(context, options.ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  tls_ = ssl;
  if (!options.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
    SSL_set1_host(ssl, options.server_name.c_str());
  }
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    char text[256] = "handshake failed";
    // The first queued OpenSSL error becomes the text, or "handshake failed" if the queue is
    // empty. Clearing the queue keeps the error from showing up in later OpenSSL calls on this
    // thread.
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    tls_error_ = text;
    ::close(fd_);
    // Closing here makes connected() false and makes Send fail on the TLS path.
    fd_ = -1;
  }
}

HttpClient::~HttpClient() {
  if (tls_) SSL_free(static_cast<SSL*>(tls_));
  if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  // SSL_set_fd does not hand the socket to OpenSSL to close, so it is closed separately.
  if (fd_ >= 0) ::close(fd_);
}

std::string HttpClient::peer_subject() const {
  if (!tls_) return {};
  // The get1 call returns a counted reference, hence X509_free; the one-line subject is cut to 255
  // characters.
  X509* certificate = SSL_get1_peer_certificate(static_cast<SSL*>(tls_));
  if (!certificate) return {};
  char text[256] = "";
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  X509_free(certificate);
  return text;
}

std::string HttpClient::tls_version() const {
  return tls_ ? SSL_get_version(static_cast<SSL*>(tls_)) : "";
}

bool HttpClient::Send(const std::string& bytes) {
  if (tls_) {
    // Over TLS, one SSL_write must take the whole buffer. Plain sends loop over partial writes,
    // and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    return fd_ >= 0 && SSL_write(static_cast<SSL*>(tls_), bytes.data(),
                                 static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends one read to buffer_, waiting up to `deadline`. False on timeout, and on end-of-file or a
// read error, which also sets eof_ so every later call fails at once.
bool HttpClient::Fill(Clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  SSL* ssl = static_cast<SSL*>(tls_);
  // OpenSSL may already hold decrypted bytes that the socket no longer shows, so the socket is
  // polled only when none are pending.
  if (!ssl || SSL_pending(ssl) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  char buffer[16384];
  const ssize_t n =
      ssl ? SSL_read(ssl, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Bytes after this response stay in buffer_, so a second response that arrives with the first is
// read by the next call. raw_size adds the head with its blank line and the body bytes as framed
// on the wire.
std::optional<HttpResponse> HttpClient::ReadResponse(bool head, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  response.raw_size = end + 4;
  std::size_t start = 0;
  bool first = true;
  // The head was cut before its CRLF CRLF, so its last line has no line end; using <= parses that
  // line, after which start is size + 2 and the loop ends.
  while (start <= head_text.size()) {
    auto line_end = head_text.find("\r\n", start);
    if (line_end == std::string::npos) line_end = head_text.size();
    const std::string line = head_text.substr(start, line_end - start);
    start = line_end + 2;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      if (space == std::string::npos) return std::nullopt;
      // For "HTTP/1.1 404 Not Found", status is 404 and reason "Not Found"; a status line with no
      // space fails the whole read.
      response.status = std::atoi(line.c_str() + space + 1);
      const auto second = line.find(' ', space + 1);
      if (second != std::string::npos) response.reason = line.substr(second + 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  const auto length = response.Header("Content-Length");
  const auto encoding = response.Header("Transfer-Encoding");
  // HEAD answers, 204, 304 and 1xx carry no body whatever their headers say; after a 1xx, the
  // final response is left for another call.
  const bool no_body =
      head || response.status == 204 || response.status == 304 || response.status / 100 == 1;
  if (no_body) {
  } else if (encoding && AsciiLower(*encoding) == "chunked") {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size line is hex, and stoul stops at the first non-hex character. For "6\r\nfirst
      // \r\n", line_end is 1, so 1 + 2 + 6 + 2 = 11 bytes are consumed. The last chunk "0\r\n\r\n"
      // is consumed as size 0 plus both CRLFs.
      const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      response.body += buffer_.substr(line_end + 2, size);
      response.raw_size += line_end + 2 + size + 2;
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (length) {
    const std::size_t size = std::stoul(*length);
    while (buffer_.size() < size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    response.raw_size += size;
  } else {
    // With no framing, the body runs to the close; only end-of-file counts, so hitting the
    // deadline returns nullopt.
    while (Fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    response.body = buffer_;
    response.raw_size += buffer_.size();
    buffer_.clear();
  }
  const auto connection = response.Header("Connection");
  response.closed = eof_ || (connection && AsciiLower(*connection) == "close");
  return response;
}

std::optional<HttpResponse> HttpClient::Request(const std::string& method,
                                                const std::string& target,
                                                const std::vector<std::string>& headers,
                                                const std::string& body) {
  // Host is always localhost. A body, or any POST even an empty one, gets a Content-Length, so an
  // empty POST sends Content-Length: 0.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!Send(request)) return std::nullopt;
  return ReadResponse(method == "HEAD");
}

std::string HttpClient::ReadUntilClosed(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) {
  }
  std::string all;
  // Includes bytes left over from earlier reads and empties the buffer.
  all.swap(buffer_);
  return all;
}

bool HttpClient::ClosedByServer(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!eof_) {
    // A false from Fill with eof_ set means the server closed; without eof_ it means time ran out.
    // Bytes received meanwhile stay in buffer_.
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

// ----------------------------------------------------------------- upstream

Upstream::Upstream() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port asks the kernel for a free one, read back through getsockname.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::system_error(errno, std::generic_category(), "test upstream on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Polling every 100 ms lets the acceptor notice stop_ within about that long. Each connection's
  // fd and thread are recorded under mutex_ for the destructor.
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 || stop_) break;
      if (!(p.revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

Upstream::~Upstream() {
  // The acceptor stops first, so no thread is added after this point. Shutdown makes each blocked
  // recv return, so the Serve threads end and can be joined. The fds are closed only after the
  // joins, so no number is reused while a thread still reads it.
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<Upstream::Seen> Upstream::requests() {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, which the caller can read while Serve threads keep appending.
  return seen_;
}

// Serves requests one after another on a kept-alive connection; buffer keeps bytes past one
// request for the next. Bodies are read only by Content-Length, and a repeated header name keeps
// its last value.
void Upstream::Serve(int fd) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0 || stop_) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Seen seen;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    seen.request_line = head.substr(0, head.find("\r\n"));
    std::size_t start = head.find("\r\n");
    // start sits on the CRLF before each header line. The last line has no CRLF, so line_end is
    // npos, substr runs to the end, and the loop stops.
    while (start != std::string::npos && start < head.size()) {
      start += 2;
      auto line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        seen.headers[AsciiLower(line.substr(0, colon))] = value;
      }
      start = line_end;
    }
    const std::size_t length =
        seen.headers.count("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
    while (buffer.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    seen.body = buffer.substr(0, length);
    buffer.erase(0, length);
    // The path lies between the first and last spaces: "GET /a?b HTTP/1.1" gives "/a?b".
    const std::string path =
        seen.request_line.substr(seen.request_line.find(' ') + 1,
                                 seen.request_line.rfind(' ') - seen.request_line.find(' ') - 1);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    // The query is dropped, so "/big?x=1" is served as /big.
    const std::string route = path.substr(0, path.find('?'));
    if (route == "/hang" || route == "/hang-body") {
      if (route == "/hang-body") {
        static const std::string kPart =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n0123456789";
        if (::send(fd, kPart.data(), kPart.size(), MSG_NOSIGNAL) < 0) return;
      }
      // Silent until the other side gives up on it.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0) return;
        // Returns when the peer closes, on an error, or once stop_ is set.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(fd, chunk, sizeof chunk, 0) <= 0) {
          return;
        }
      }
      return;
    }
    std::string response;
    bool close = false;
    if (route == "/big") {
      std::string body;
      for (std::size_t i = 0; body.size() < big_size; ++i)
        body += "line " + std::to_string(i) + "\n";
      body.resize(big_size);
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (route == "/chunked") {
      // Three chunks of 6, 7 and 5 bytes that join to "first second third".
      response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
          "6\r\nfirst \r\n7\r\nsecond \r\n5\r\nthird\r\n0\r\n\r\n";
    } else if (route == "/keyword") {
      const std::string body = "<html>safe part KEYWORD-STOP hidden part</html>";
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (route == "/keyword-late") {
      const std::string body = std::string(4500, 'a') + " KEYWORD-STOP hidden part";
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (route.rfind("/browser-", 0) == 0) {
      // Pages for a browser, each with the word blackjack: in GBK or UTF-8,
      // short, or longer than one raw-data block before the word.
      const bool gbk = route.find("gbk") != std::string::npos;
      const std::string chinese = gbk ? "\xD6\xD0\xCE\xC4" : "\xE4\xB8\xAD\xE6\x96\x87";
      std::string body;
      if (route.find("short") != std::string::npos) {
        body = "<p>blackjack</p>";
      } else {
        body = "<html><head><title>" + chinese + "</title></head><body><p>" + chinese + "</p>";
        if (route.find("long") != std::string::npos)
          body += "<p>" + std::string(6000, 'x') + "</p>";
        body += "<p>blackjack</p></body></html>";
      }
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=" +
                 std::string(gbk ? "gb2312" : "utf-8") +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (route == "/missing") {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing";
    } else {
      const std::string body = "upstream page " + path;
      close = route == "/close";
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Remove-Me: 1\r\n" +
                 std::string(close ? "Connection: close\r\n" : "") +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // A misbehaving application: bytes after a complete answer, which must
    // never become the answer to somebody else's request.
    static const std::string kPlanted =
        "HTTP/1.1 200 OK\r\nSet-Cookie: session=ATTACKER\r\nContent-Length: 7\r\n\r\nplanted";
    const bool is_head = seen.request_line.rfind("HEAD ", 0) == 0;
    // A HEAD answer is cut to its head, except on /head-with-body.
    if (is_head && route != "/head-with-body")
      response = response.substr(0, response.find("\r\n\r\n") + 4);
    if (route == "/extra-at-once") response += kPlanted;
    // After a /close answer or a failed send, shutdown gives the peer end-of-file; the destructor
    // closes the fd.
    if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) < 0 || close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (route == "/extra-later") {
      // The 50 ms wait makes the planted answer arrive apart from the real one, not in the same
      // read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::send(fd, kPlanted.data(), kPlanted.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
}

}  // namespace varnguard::testing
