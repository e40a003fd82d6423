/*
 * Runs the test HTTP server on a background thread. The constructor binds a loopback socket,
 * starts listening and launches Loop. Loop polls the listening socket and a wake pipe, and accepts
 * and serves one connection at a time until the destructor writes to the pipe. Serve reads the
 * request head, records its target and picks a canned Response by path. mutex_ guards the
 * responses and the recorded targets, which Set and requests reach from the test thread.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varnguard::testing {
namespace {

// The zeroed address has port 0, so bind lets the kernel choose a free port, and getsockname reads
// back which one for *port.
int BindLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot bind a test port");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

void SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A failed or zero-byte send ends the write quietly, and the client simply gets fewer bytes.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string StatusLine(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 302: return "302 Found";
    case 404: return "404 Not Found";
    // Codes without a fixed phrase get a generic reason, so 500 goes out as "500 Status".
    default: return std::to_string(status) + " Status";
  }
}

}  // namespace

HttpTestServer::HttpTestServer() {
  listen_fd_ = BindLoopback(&port_);
  if (listen(listen_fd_, 16) != 0 || pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the test HTTP server");
  }
  thread_ = std::thread(&HttpTestServer::Loop, this);
}

HttpTestServer::~HttpTestServer() {
  // One byte on the wake pipe makes Loop return, or stops a trickled Serve, so the join below
  // cannot wait forever on a blocked poll.
  const char wake = 1;
  if (write(wake_pipe_[1], &wake, 1) != 1) {
  }
  thread_.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string HttpTestServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::Set(const std::string& path, Response response) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_[path] = std::move(response);
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int HttpTestServer::RequestsFor(const std::string& path) const {
  int count = 0;
  for (const std::string& target : requests()) {
    // Only the part before the first '?' is compared, so "/a?x=1" counts for "/a". A target
    // without '?' is compared whole.
    if (target.substr(0, target.find('?')) == path) ++count;
  }
  return count;
}

void HttpTestServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Waking wins: once the pipe is readable, pending connections are never accepted.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void HttpTestServer::Serve(int fd) {
  timeval timeout{5, 0};  // a client that stalls cannot hang the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string request;
  char buffer[4096];
  // Reading stops at the blank line that ends the head, and any body is ignored. A peer that
  // closes or times out first gets no reply.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET <target> HTTP/1.1"
  const std::size_t first = request.find(' ');
  const std::size_t second = request.find(' ', first + 1);
  const std::string target = request.substr(first + 1, second - first - 1);
  Response response = Response::Status(404, "<html><body>404 Not Found</body></html>");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(target);
    // The response is found by the path without its query, while requests_ keeps the full target.
    const auto it = responses_.find(target.substr(0, target.find('?')));
    if (it != responses_.end()) response = it->second;
  }
  std::string head = "HTTP/1.1 " + StatusLine(response.status) + "\r\n";
  head += "Content-Type: text/plain\r\nConnection: close\r\n";
  if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
  // A truncated response announces 100 bytes it never sends: a 20-byte body goes out with
  // Content-Length: 120 before the close.
  const std::size_t announced = response.body.size() + (response.truncated ? 100 : 0);
  if (!response.unannounced) head += "Content-Length: " + std::to_string(announced) + "\r\n";
  head += "\r\n";
  if (response.trickle_bytes <= 0) {
    SendAll(fd, head + response.body);
    return;
  }
  SendAll(fd, head);
  const std::size_t step = static_cast<std::size_t>(response.trickle_bytes);
  for (std::size_t done = 0; done < response.body.size(); done += step) {
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    // This wait is also the delay between pieces. Any nonzero result, such as the destructor's
    // wake byte, abandons the rest of the body.
    if (poll(&wake, 1, response.trickle_interval_ms) != 0) return;  // destroyed
    const std::string piece = response.body.substr(done, step);
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) {
      return;  // the client has gone
    }
  }
}

// The socket is bound but never listens, so connections to the port are refused.
ClosedPort::ClosedPort() { fd_ = BindLoopback(&port_); }

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace varnguard::testing
