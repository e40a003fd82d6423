// The command listener (StartSer) and its connections (SerConnection).
//
// One listener thread accepts TCP connections and gives each a thread of
// its own, which reads messages (one receive of at most 4096 bytes is one
// message, cut at its first zero byte) and hands them to a MessageHandler
// (the CommandHandler).
//
// Bounds keep anyone who reaches the port from exhausting the service or
// locking the console out:
//   - at most `max_connections` connections are served at once (further ones
//     wait in the listen backlog until one ends);
//   - at most `max_connections_per_address` of them come from one peer
//     address; a further one from that address is closed as soon as it is
//     accepted, without a reply and without the pause between accepts;
//   - a connection stays open only while its messages do work: the handler
//     closes it after any message that is not a command carried out;
//   - a connection must carry out its first command within
//     `first_command_timeout` of its accept, and after that may stay silent
//     for `idle_timeout`; then it is closed (not an error, no entry).
#ifndef VARNGUARD_SERVICE_COMMAND_LISTENER_H_
#define VARNGUARD_SERVICE_COMMAND_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/env.h"
#include "service/command_handler.h"

namespace varnguard::service {

struct ListenerOptions {
  std::string address;  // IPv4 address; empty means every local address
  int port = 6688;      // 0 takes a free port (see CommandListener::port)
  int max_connections = 64;
  // Connections served at once for one peer address; a further one from that
  // address is closed as soon as it is accepted.
  int max_connections_per_address = 8;
  // Time from the accept to the first command carried out; a connection that
  // has not got that far by then is closed.
  std::chrono::milliseconds first_command_timeout{10'000};
  std::chrono::milliseconds idle_timeout{600'000};
};

class CommandListener {
 public:
  // `env` and `handler` are not owned and must outlive the listener.
  CommandListener(platform::Env* env, ListenerOptions options, MessageHandler* handler);
  ~CommandListener();  // Stop()
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // StartSer: makes the socket, binds and listens (backlog 10), writing the
  // entry of each step that fails ("socket err", "bind err", "listen err")
  // and going on regardless, then starts the accept thread and returns.
  // With a failed set-up every accept fails: "accept err", 200 ms pause,
  // again, until Stop.  Call once.
  void Start();

  // The port listened on, known once Start has returned; 0 when not listening.
  int port() const { return port_; }

  // Stops accepting, closes every connection and waits for all threads.  A
  // download command in progress runs to its end first (its reply then goes
  // nowhere).  Safe to call more than once.
  void Stop();

 private:
  struct Connection {
    int fd;
    std::uint32_t peer;  // IPv4 address, network byte order
    bool done = false;
    std::thread thread;
  };

  void AcceptLoop();
  void Serve(Connection* connection);  // SerConnection
  // Joins and forgets finished connections.  Requires mutex_.
  void ReapFinished();
  int ActiveConnections() const;                        // requires mutex_
  int ActiveConnectionsFrom(std::uint32_t peer) const;  // requires mutex_

  platform::Env* const env_;
  const ListenerOptions options_;
  MessageHandler* const handler_;

  int listen_fd_ = -1;
  bool listening_ = false;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::thread accept_thread_;

  std::mutex mutex_;
  std::condition_variable slot_freed_;
  bool stopping_ = false;              // guarded by mutex_
  std::list<Connection> connections_;  // guarded by mutex_
};

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_COMMAND_LISTENER_H_
