// Files opened "with exclusive sharing".
//
// The system's programs open their configuration and log files so that no
// other program of the system can have the same file open at the same time.
// On Linux this is an advisory lock (flock) that every program of the system
// takes right after opening: a second holder, in this process or another,
// gets kSharingViolation and decides itself whether to wait and retry.
#ifndef VARNGUARD_PLATFORM_EXCLUSIVE_FILE_H_
#define VARNGUARD_PLATFORM_EXCLUSIVE_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnguard::platform {

// Why an open failed, numbered as the system has always reported it.
enum class FileCause : int {
  kNone = 0,
  kGeneric = 1,
  kFileNotFound = 2,
  kBadPath = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidFile = 6,
  kRemoveCurrentDir = 7,
  kDirectoryFull = 8,
  kBadSeek = 9,
  kHardIO = 10,
  kSharingViolation = 11,
  kLockViolation = 12,
  kDiskFull = 13,
  kEndOfFile = 14,
};

FileCause FileCauseFromErrno(int error);

// An open file holding the exclusive lock; closes (and so unlocks) on
// destruction.  Move-only.
class ExclusiveFile {
 public:
  enum class Mode {
    kRead,    // existing file, read only
    kAppend,  // created when missing, kept, written at its end; only a regular
              // file is opened, never through a symbolic link (kAccessDenied)
  };

  ExclusiveFile() = default;
  ~ExclusiveFile();
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Opens and locks `path`; on failure the result is closed and *cause says why.
  static ExclusiveFile Open(const std::filesystem::path& path, Mode mode, FileCause* cause);

  bool is_open() const { return fd_ >= 0; }
  explicit operator bool() const { return is_open(); }

  // Reads from the current position to the end.  False on a read error; what
  // was read before it is in *text.
  bool ReadToEnd(std::string* text);
  // Size in bytes, or nullopt when it cannot be had.
  std::optional<std::uint64_t> Size() const;
  // Writes all of `data` (at the end of the file in kAppend mode).
  bool Write(std::string_view data);
  // Closes; false when the close reported an error (data may be lost).
  bool Close();

 private:
  explicit ExclusiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creation time of a file in seconds since 1970 (its birth time where the
// file system keeps one, else its last modification), or nullopt.
std::optional<std::int64_t> FileCreationTime(const std::filesystem::path& path);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_EXCLUSIVE_FILE_H_
