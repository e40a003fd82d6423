/*
 * Owns a descriptor that is closed when its owner goes, and writes a whole buffer, resuming after
 * signals and short writes.
 */
#include "platform/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace varnguard::platform {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace varnguard::platform
