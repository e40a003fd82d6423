// The size of the engine's log files, kept under a cap.
//
// The log folder holds the attack logs and the debug logs, one file of each
// per ten minutes.  LogFolder counts the bytes of the files the engine writes
// there (names as KindOfLogFile knows them; other files are neither counted
// nor touched) and, when a write would take them past the cap, deletes the
// oldest of them first: by the time in their names, a debug log before the
// attack log of the same ten minutes.  The files being written are never
// deleted; when nothing else is left, the write does not fit.
//
// The count is a running estimate: it is taken from the folder again when a
// new file starts and whenever the estimate says a write would not fit, so
// files written or deleted by others (a second worker, the log console) are
// seen then.  While the folder is full and nothing can be deleted, it is not
// counted again for kFullRecheckSeconds, so a burst of refused writes costs
// no folder walks.
//
// Not thread-safe: the engine calls it with LogFileMutex held.
#ifndef VARNGUARD_ENGINE_CORE_LOG_FOLDER_H_
#define VARNGUARD_ENGINE_CORE_LOG_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace varnguard {

class LogFolder {
 public:
  static constexpr std::int64_t kFullRecheckSeconds = 10;

  // Bytes the engine's log files may take; 0: no cap.
  void set_cap(std::uint64_t cap_bytes) { cap_ = cap_bytes; }
  std::uint64_t cap() const { return cap_; }

  // Counts the engine's files in `dir` again.
  void Recount(const std::filesystem::path& dir);

  // True when `bytes` more fit under the cap, after deleting the oldest of
  // the engine's files other than those named in `keep` as far as needed.
  bool MakeRoom(const std::filesystem::path& dir, std::uint64_t bytes,
                std::initializer_list<std::string_view> keep, std::int64_t now);

  // `bytes` were written.
  void Added(std::uint64_t bytes) { used_ += bytes; }

  // The current estimate (for tests).
  std::uint64_t used() const { return used_; }

 private:
  std::uint64_t cap_ = 0;
  std::uint64_t used_ = 0;
  bool counted_ = false;
  std::int64_t full_until_ = 0;  // no recount before this time while full
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_LOG_FOLDER_H_
