#include "host/upstream_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace varnguard::host {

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

}  // namespace varnguard::host
