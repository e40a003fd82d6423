// The download work of an accepted download command: fetch the file list
// and every file it names from the update server into the install root,
// answer the console, then restart the web server so the engine reads the
// new files.
//
// What may be replaced: the update channel carries rule lists, settings and
// page texts.  An entry that is not a bare file name, or that names a
// program or library of the package (Varnguard.so, VarnguardSer, vgdhost,
// vgdIIsCmd, VarnguardSetup, any *.so), a file that is executable, or one of
// the service's own files (PassWord.txt, VarnguardSer.ini, which holds the
// restart command, and filelist.txt) is refused like a file that could not
// be fetched: code never arrives through this channel unchecked.
#ifndef VARNGUARD_SERVICE_UPDATE_DOWNLOAD_H_
#define VARNGUARD_SERVICE_UPDATE_DOWNLOAD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/process_runner.h"
#include "platform/url_fetcher.h"
#include "service/msg_fields.h"

namespace varnguard::service {

inline constexpr std::string_view kFileListName = "filelist.txt";
inline constexpr int kFetchAttempts = 6;

// strRandQuery: three numbers 0..32767 of the C library's classic generator
// (state * 214013 + 2531011, starting from `now`), joined in decimal.  It only
// keeps caches from answering; two commands in the same second share it.
std::string MakeRandQuery(std::int64_t now);

// The entries of a file list: each line stripped of white space at both
// ends; lines shorter than 4 bytes after that are skipped.
std::vector<std::string> ParseFileList(std::string_view text);

// A bare name holds no '\', '/', ':', no '$' (the protocol's separator) and
// no control character (NUL included), so it can only name a file directly
// inside the install root, and a reply naming it keeps its fields.
bool IsBareName(std::string_view entry);

// True for an entry the update channel must not replace (see above); `root`
// is consulted for the execute bits of an existing file of that name.
bool IsProtectedEntry(const std::filesystem::path& root, std::string_view entry);

// Percent-encodes every byte but letters, digits and "-._~", so that a name
// part stays one path segment of the URL.
std::string EscapeUrlPart(std::string_view part);

class UpdateDownloader {
 public:
  // Pointers are not owned and must outlive the object.
  // `time_limit` bounds the fetching of one command: the list, the files and
  // every retry together.
  UpdateDownloader(platform::Env* env, std::filesystem::path root, std::string update_host,
                   std::string restart_command, std::chrono::milliseconds time_limit,
                   platform::UrlFetcher* fetcher, platform::ProcessRunner* runner);
  UpdateDownloader(const UpdateDownloader&) = delete;
  UpdateDownloader& operator=(const UpdateDownloader&) = delete;

  // Runs the work for a download command whose digest has been checked;
  // `fields` are its entries (3 and 4 are the name parts of the files).
  // Its fetches, retries included, end by the time limit; one not done by
  // then fails like a file that could not be fetched.  Sends exactly one
  // reply; an entry it names (1123) holding '$' or control bytes is named
  // with those and '%' percent-encoded.  Returns kKeepOpen after reply 1000,
  // by which time the restart command has run and ended; kClose after 1121,
  // 1122 or 1123.  Holds the download lock throughout, so a second command
  // waits.
  ConnectionAction Run(const MsgFields& fields, ReplyChannel* channel);

  // Cuts a download in progress short and fails every later one: the fetch
  // under way stops (its target keeps its old content), no further file is
  // fetched and no restart runs.  For the service's stop.  Any thread.
  void Cancel();

  // RunIisReset: runs the restart command and waits for it; false when it
  // could not be started.
  bool RunIisReset();

 private:
  // Tries `url` up to kFetchAttempts times, back to back, while `deadline`
  // has not passed and no Cancel came.
  bool Fetch(const std::string& url, const std::filesystem::path& target,
             platform::UrlFetcher::Clock::time_point deadline);

  platform::Env* const env_;
  const std::filesystem::path root_;
  const std::string update_host_;
  const std::string restart_command_;
  const std::chrono::milliseconds time_limit_;
  platform::UrlFetcher* const fetcher_;
  platform::ProcessRunner* const runner_;
  std::atomic<bool> cancelled_{false};
  std::mutex download_mutex_;
};

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_UPDATE_DOWNLOAD_H_
