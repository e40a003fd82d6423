// A small HTTP/1.1 server for tests, on 127.0.0.1 at a port of its own
// choosing: it answers GET requests from a table of paths and records every
// request target it receives.  One request per connection (Connection:
// close); requests are served one at a time on the server's own thread, so a
// trickled answer holds the server until it is sent.
#ifndef VARNGUARD_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
#define VARNGUARD_TESTS_SUPPORT_HTTP_TEST_SERVER_H_

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnguard::testing {

class HttpTestServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string location;      // sent as a Location header when not empty
    bool truncated = false;    // announce 100 more bytes than sent, then close
    bool unannounced = false;  // no Content-Length: the close ends the body
    // When set, the body goes out `trickle_bytes` at a time, one piece every
    // `trickle_interval_ms`, until it is sent, the client hangs up or the
    // server is destroyed.
    int trickle_bytes = 0;
    int trickle_interval_ms = 0;

    static Response Status(int status, std::string body) {
      Response r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
    static Response Redirect(std::string location) {
      Response r = Status(302, "");
      r.location = std::move(location);
      return r;
    }
    static Response Truncated(std::string body) {
      Response r = Status(200, std::move(body));
      r.truncated = true;
      return r;
    }
    static Response Unannounced(std::string body) {
      Response r = Status(200, std::move(body));
      r.unannounced = true;
      return r;
    }
    static Response Trickled(std::string body, int bytes, int interval_ms) {
      Response r = Status(200, std::move(body));
      r.trickle_bytes = bytes;
      r.trickle_interval_ms = interval_ms;
      return r;
    }
  };

  HttpTestServer();   // listening once constructed
  ~HttpTestServer();  // stops and joins
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form the update-host setting takes.
  std::string host() const;

  // Answers GET `path` (the target without its query) with `response`; a
  // path without an entry gets 404 and a small HTML error page.
  void Set(const std::string& path, Response response);
  void Set(const std::string& path, const std::string& body) {
    Set(path, Response::Status(200, body));
  }

  // Request targets received so far (path and query), in order.
  std::vector<std::string> requests() const;
  // How many requests asked for `path` (any query).
  int RequestsFor(const std::string& path) const;

 private:
  void Loop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Response> responses_;  // guarded by mutex_
  std::vector<std::string> requests_;          // guarded by mutex_
};

// A 127.0.0.1 port that refuses connections while the object lives (bound,
// never listening, so no other test can take it meanwhile).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
