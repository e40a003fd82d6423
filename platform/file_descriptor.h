// A file descriptor that closes itself, and a write that does not stop short.
#ifndef VARNGUARD_PLATFORM_FILE_DESCRIPTOR_H_
#define VARNGUARD_PLATFORM_FILE_DESCRIPTOR_H_

#include <string_view>

namespace varnguard::platform {

// Owns `fd` (negative: none) and closes it when it goes, which also drops a
// flock taken through it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, going on after a signal or a short write;
// false when a write fails.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_FILE_DESCRIPTOR_H_
