/*
 * Opens a file and takes a non-blocking exclusive flock on it, wrapping the descriptor in the
 * move-only ExclusiveFile, which closes it (and so unlocks) on Close or destruction. Open reports
 * why it failed through a FileCause, mostly mapped from errno by FileCauseFromErrno. ReadToEnd,
 * Write and Size then work on the held descriptor. FileCreationTime stands apart and reads
 * timestamps through statx.
 */
#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varnguard::platform {

// Zero means no error and any value not listed becomes kGeneric; several errno values share one
// cause, e.g. ENOSPC and EDQUOT both give kDiskFull.
FileCause FileCauseFromErrno(int error) {
  switch (error) {
    case 0: return FileCause::kNone;
    case ENOENT: return FileCause::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return FileCause::kBadPath;
    case EMFILE:
    case ENFILE: return FileCause::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return FileCause::kAccessDenied;
    case EBADF: return FileCause::kInvalidFile;
    // A lock held elsewhere makes flock with LOCK_NB fail with EWOULDBLOCK, which is how
    // kSharingViolation arises.
    case EWOULDBLOCK: return FileCause::kSharingViolation;
    case ESPIPE: return FileCause::kBadSeek;
    case EIO: return FileCause::kHardIO;
    case ENOSPC:
    case EDQUOT: return FileCause::kDiskFull;
    default: return FileCause::kGeneric;
  }
}

ExclusiveFile::~ExclusiveFile() { Close(); }

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    Close();
    // The moved-from object is left with -1, so its destructor's Close does nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFile ExclusiveFile::Open(const std::filesystem::path& path, Mode mode, FileCause* cause) {
  // A file written to is the file named, not what a link planted in its
  // place points to; a FIFO in its place makes the open fail instead of
  // waiting for a reader.
  const int flags =
      mode == Mode::kRead ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK;
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  // ELOOP here comes from O_NOFOLLOW meeting a symbolic link, and ENXIO from a FIFO with no reader
  // under O_NONBLOCK; both are reported as kAccessDenied instead of going through the errno table.
  if (fd < 0) {
    *cause =
        errno == ELOOP || errno == ENXIO ? FileCause::kAccessDenied : FileCauseFromErrno(errno);
    return ExclusiveFile();
  }
  // Wrapping the descriptor first means every early return below closes it through the destructor.
  ExclusiveFile file(fd);
  struct stat st;
  // If fstat fails, the type check is skipped and the open goes on; directories are refused in
  // both modes, and anything but a regular file is refused in append mode.
  if (fstat(fd, &st) == 0 &&
      (S_ISDIR(st.st_mode) || (mode == Mode::kAppend && !S_ISREG(st.st_mode)))) {
    *cause = FileCause::kAccessDenied;
    return ExclusiveFile();
  }
  if (mode == Mode::kAppend) {
    // Writes block as on any regular file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  // Only an interrupted call is retried; a lock held elsewhere returns at once with its cause
  // instead of waiting.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *cause = FileCauseFromErrno(errno);
    return ExclusiveFile();
  }
  *cause = FileCause::kNone;
  return file;
}

bool ExclusiveFile::ReadToEnd(std::string* text) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    // A zero-length read marks the end of the file.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> ExclusiveFile::Size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool ExclusiveFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the unwritten rest stays in data for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ExclusiveFile::Close() {
  if (fd_ < 0) return true;
  // fd_ becomes -1 before close runs, so a second Close returns true without touching the
  // descriptor again.
  return close(std::exchange(fd_, -1)) == 0;
}

std::optional<std::int64_t> FileCreationTime(const std::filesystem::path& path) {
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  // The birth time is used only when the file system reported it in stx_mask; otherwise the
  // modification time stands in.
  if ((stx.stx_mask & STATX_BTIME) != 0) return stx.stx_btime.tv_sec;
  if ((stx.stx_mask & STATX_MTIME) != 0) return stx.stx_mtime.tv_sec;
  return std::nullopt;
}

}  // namespace varnguard::platform
