// Idle keep-alive connections to upstream applications, shared by the
// worker's threads.  The lock is only ever contended while a stuck library
// call is being compensated by a second thread.
#ifndef VARNGUARD_HOST_UPSTREAM_POOL_H_
#define VARNGUARD_HOST_UPSTREAM_POOL_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/async_io.h"

namespace varnguard::host {

struct UpstreamConnection {
  explicit UpstreamConnection(asio::io_context& io) : socket(io.get_executor()) {}
  UpstreamSocket socket;
  std::chrono::steady_clock::time_point idle_since;
};

class UpstreamPool {
 public:
  // An idle connection to `key` ("host:port") that has nothing to say, or
  // null.  Connections that became readable or closed while idle are
  // dropped on the way.
  std::unique_ptr<UpstreamConnection> Take(const std::string& key);
  // Keeps `connection` for `key` while fewer than `keep` rest there;
  // otherwise it closes.  Only a connection whose answer ended exactly
  // where its framing said comes here.
  void Give(const std::string& key, std::unique_ptr<UpstreamConnection> connection, int keep);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle_;
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_UPSTREAM_POOL_H_
