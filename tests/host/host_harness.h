// What the end-to-end tests of vgdhost drive it with: the real program in a
// process of its own, a small HTTP client over real sockets, and a small
// upstream application that records what reaches it.
#ifndef VARNGUARD_TESTS_HOST_HOST_HARNESS_H_
#define VARNGUARD_TESTS_HOST_HOST_HARNESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnguard::testing {

// Paths of the programs and test libraries the build made.
std::string VgdhostPath();
std::string TestLibrary(const std::string& name);  // "record_filter_a" -> .../librecord_filter_a.so

// A program run to its end; output is stdout and stderr together.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunVgdhost(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

// A running vgdhost (supervisor and worker).  Start() waits until it is
// ready and knows the ports it listens on; the destructor stops it.
class VgdhostProcess {
 public:
  VgdhostProcess() = default;
  ~VgdhostProcess();
  VgdhostProcess(const VgdhostProcess&) = delete;
  VgdhostProcess& operator=(const VgdhostProcess&) = delete;

  // Starts `vgdhost args... --control <dir>/control`; false (with the
  // output in output()) when it does not become ready.
  bool Start(const std::vector<std::string>& args, const std::filesystem::path& dir,
             const std::map<std::string, std::string>& env = {});
  std::uint16_t port(std::size_t index = 0) const { return ports_.at(index); }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  RunResult Reset();
  // SIGTERM, then the exit code (-1 if it did not end within `limit`).
  int Terminate(std::chrono::seconds limit = std::chrono::seconds(15));
  void Signal(int signal);
  // The exit code once it ends, or -1 if it still runs after `limit`.
  int Wait(std::chrono::seconds limit);
  pid_t pid() const { return pid_; }
  // Everything printed so far.
  std::string output();

 private:
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::string control_;
  std::map<std::string, std::string> env_;
  std::vector<std::uint16_t> ports_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t raw_size = 0;  // bytes on the wire, head included
  bool closed = false;       // the server closed the connection after it
  std::optional<std::string> Header(const std::string& name) const;
};

// How an HttpClient speaks TLS.
struct TlsClientOptions {
  std::string ca_file;                    // the only certificate trusted
  std::string server_name = "localhost";  // sent (SNI) and checked; empty: neither
  int min_version = 0;                    // TLS1_x_VERSION; 0: the library's choice
  int max_version = 0;
};

// One client connection on 127.0.0.1, kept alive between requests.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  // Over TLS: connected() is false when the handshake fails (tls_error()
  // says why).
  HttpClient(std::uint16_t port, const TlsClientOptions& tls);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends raw bytes.
  bool Send(const std::string& bytes);
  // A request "METHOD target HTTP/1.1" with Host: localhost and `headers`
  // ("Name: value" lines without line ends), then its response.
  std::optional<HttpResponse> Request(const std::string& method, const std::string& target,
                                      const std::vector<std::string>& headers = {},
                                      const std::string& body = {});
  // Reads one response (a HEAD answer when `head`); nullopt when the
  // connection ends first or nothing comes within `limit`.
  std::optional<HttpResponse> ReadResponse(bool head = false,
                                           std::chrono::seconds limit = std::chrono::seconds(10));
  // Everything until the server closes the connection.
  std::string ReadUntilClosed(std::chrono::seconds limit = std::chrono::seconds(10));
  // Whether the server has closed the connection (waits up to `limit`).
  bool ClosedByServer(std::chrono::seconds limit = std::chrono::seconds(10));
  int fd() const { return fd_; }
  // TLS: why the handshake failed, the server certificate's subject
  // ("CN=..."), the protocol version ("TLSv1.3").
  const std::string& tls_error() const { return tls_error_; }
  std::string peer_subject() const;
  std::string tls_version() const;

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  void* tls_context_ = nullptr;  // SSL_CTX
  void* tls_ = nullptr;          // SSL
  std::string tls_error_;
  std::string buffer_;
  bool eof_ = false;
};

// An upstream application on 127.0.0.1: keeps connections alive, counts the
// connections it accepted and keeps the requests it got.
//   /big        a body of `big_size` bytes with Content-Length
//   /chunked    a chunked body
//   /keyword    a page that holds KEYWORD-STOP
//   /keyword-late   4500 bytes, then KEYWORD-STOP
//   /browser-{gbk,utf8,short,long}...   pages holding "blackjack" for a browser
//   /missing    404
//   /close      answers and closes the connection
//   /extra-at-once, /extra-later   answer, then send a planted second answer
//               with the first one or 50 ms after it
//   /head-with-body   answers HEAD with a body all the same
//   /hang       reads the request and says nothing until the other side
//               closes (or the upstream stops)
//   /hang-body  sends a head with Content-Length 100 and 10 bytes of the
//               body, then says nothing more
//   anything    "upstream page <path>" (with an X-Remove-Me header)
class Upstream {
 public:
  Upstream();
  ~Upstream();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

  struct Seen {
    std::string request_line;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  std::vector<Seen> requests();
  static constexpr std::size_t big_size = 10000;

 private:
  void Serve(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_HOST_HOST_HARNESS_H_
