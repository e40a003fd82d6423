#include "service/command_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/service_log.h"

namespace varnguard::service {
namespace {

constexpr int kBacklog = 10;
constexpr std::size_t kReceiveSize = 4096;
constexpr int kAcceptPauseMilliseconds = 200;

class SocketChannel final : public ReplyChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  void Send(std::string_view reply) override {
    while (!reply.empty()) {
      const ssize_t n = send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      reply.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  const int fd_;
};

// A peer that stops reading cannot hold a reply's send for longer.
void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

enum class WaitResult { kReadable, kTimedOut, kFailed };

// Waits until `fd` has bytes (or its peer's close, or a shutdown by Stop) to
// receive, or `deadline` passes.
WaitResult WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitResult::kTimedOut;
    pollfd fds{fd, POLLIN, 0};
    const int n = poll(&fds, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return WaitResult::kReadable;
    if (n < 0 && errno != EINTR) return WaitResult::kFailed;
  }
}

}  // namespace

CommandListener::CommandListener(platform::Env* env, ListenerOptions options,
                                 MessageHandler* handler)
    : env_(env), options_(std::move(options)), handler_(handler) {}

CommandListener::~CommandListener() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void CommandListener::Start() {
  SvcLogInfo(env_, "StartSer()...");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) SvcLogError(env_, "socket err");
  // A restarted service must get its port back while connections of the
  // previous run linger in TIME_WAIT.
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  const std::string host = options_.address.empty() ? "0.0.0.0" : options_.address;
  bool ok = inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
  if (!ok) errno = EINVAL;
  ok = ok && bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (!ok) SvcLogError(env_, "bind err");
  // Linux would let an unbound socket listen on a port of its own choosing;
  // a service that failed to bind must not turn up on some other port.
  if (!ok) errno = EINVAL;
  if (!ok || listen(listen_fd_, kBacklog) != 0) {
    SvcLogError(env_, "listen err");
  } else {
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
      port_ = ntohs(bound.sin_port);
    }
    listening_ = true;
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  accept_thread_ = std::thread(&CommandListener::AcceptLoop, this);
}

int CommandListener::ActiveConnections() const {
  int active = 0;
  for (const Connection& connection : connections_) active += connection.done ? 0 : 1;
  return active;
}

int CommandListener::ActiveConnectionsFrom(std::uint32_t peer) const {
  int active = 0;
  for (const Connection& connection : connections_) {
    active += !connection.done && connection.peer == peer ? 1 : 0;
  }
  return active;
}

void CommandListener::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();  // it takes no lock after marking itself done
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandListener::AcceptLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ReapFinished();
      slot_freed_.wait(
          lock, [this] { return stopping_ || ActiveConnections() < options_.max_connections; });
      if (stopping_) return;
    }
    if (listening_) {
      // The wake pipe ends the wait at Stop; the time limit is only a
      // fallback should the pipe be missing.
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, 1000) <= 0 || fds[1].revents != 0 || fds[0].revents == 0) continue;
    }
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      SvcLogError(env_, "accept err");
    } else {
      SetSendTimeout(fd, options_.idle_timeout);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      if (ActiveConnectionsFrom(peer.sin_addr.s_addr) >= options_.max_connections_per_address) {
        // Refused at once and without the pause, so that one address that
        // keeps connecting cannot fill the backlog ahead of the console.
        // No entry: each would be the peer's to write.
        close(fd);
        continue;
      }
      Connection& connection =
          connections_.emplace_back(Connection{fd, peer.sin_addr.s_addr, false, {}});
      connection.thread = std::thread(&CommandListener::Serve, this, &connection);
    }
    env_->SleepForMilliseconds(kAcceptPauseMilliseconds);
  }
}

void CommandListener::Serve(Connection* connection) {
  using Clock = std::chrono::steady_clock;
  const int fd = connection->fd;
  SocketChannel channel(fd);
  char buffer[kReceiveSize * 2];
  const Clock::time_point first_command_deadline = Clock::now() + options_.first_command_timeout;
  bool carried_out = false;  // a command has been carried out on this connection
  for (;;) {
    Clock::time_point deadline = Clock::now() + options_.idle_timeout;
    if (!carried_out) deadline = std::min(deadline, first_command_deadline);
    const WaitResult wait = WaitReadable(fd, deadline);
    // Running out of time is the bound at work, not an error.
    if (wait == WaitResult::kTimedOut) break;
    if (wait == WaitResult::kFailed) {
      SvcLogError(env_, "recv err");
      break;
    }
    std::memset(buffer, 0, sizeof(buffer));
    const ssize_t n = recv(fd, buffer, kReceiveSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SvcLogError(env_, "recv err");
      break;
    }
    if (n == 0) break;
    const std::string_view message(buffer, strnlen(buffer, static_cast<std::size_t>(n)));
    if (handler_->HandleMessage(message, &channel) == ConnectionAction::kClose) break;
    carried_out = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  close(fd);
  connection->fd = -1;  // Stop must never shut down a reused descriptor
  connection->done = true;
  slot_freed_.notify_all();
}

void CommandListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  slot_freed_.notify_all();
  if (wake_pipe_[1] >= 0) {
    const char wake = 1;
    if (write(wake_pipe_[1], &wake, 1) < 0) {
      // The pipe is full of earlier wake-ups: the loop wakes anyway.
    }
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) shutdown(connection.fd, SHUT_RDWR);
    }
    connections.splice(connections.end(), connections_);
  }
  for (Connection& connection : connections) connection.thread.join();
}

}  // namespace varnguard::service
