// Fetching a URL into a file: the download facility of the update work.
//
// A fetch either replaces its target with the whole body of a successful
// answer or leaves the target exactly as it was.  The body is written to a
// temporary file beside the target and renamed over it only once the
// transfer has ended with a 2xx status and every byte is on disk, so a
// program reading the target (the engine reading its rule lists) never sees
// half a file, an empty file or a server's error page.
//
// A fetch is bounded: in time (a deadline of the caller, a connect time
// limit and a low-speed limit), in size (a largest body), in where it goes
// (redirects stay with the scheme, host and port of the URL asked for), and
// it can be cut short from another thread (Cancel).
#ifndef VARNGUARD_PLATFORM_URL_FETCHER_H_
#define VARNGUARD_PLATFORM_URL_FETCHER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace varnguard::platform {

class UrlFetcher {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~UrlFetcher() = default;

  // GETs `url` and, on success, puts the body at `target` (an existing file
  // there is replaced; a symbolic link there is replaced, not followed).
  // Success means: the transfer completed by `deadline`, the status was 2xx,
  // and the temporary file was written, synced and renamed.  On failure
  // returns false, `target` is untouched and no temporary file is left.  A
  // fetch asked for at or after its deadline, or after Cancel, fails without
  // a request.  Thread-safe; fetches on several threads run independently.
  virtual bool FetchToFile(const std::string& url, const std::filesystem::path& target,
                           Clock::time_point deadline) = 0;
  // The same without a deadline of the caller's (the fetcher's own limits
  // still apply).
  bool FetchToFile(const std::string& url, const std::filesystem::path& target) {
    return FetchToFile(url, target, Clock::time_point::max());
  }

  // Cuts every fetch in progress short (within about a second) and makes
  // every later one fail at once; their targets stay as they were.  For a
  // program that is stopping.  Any thread.
  virtual void Cancel() = 0;
};

struct CurlFetchOptions {
  long connect_timeout_seconds = 30;
  // A transfer slower than `low_speed_bytes` a second, averaged over
  // `low_speed_seconds`, is given up.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 30;
  // Largest body accepted, in bytes; a longer one fails the fetch (whether
  // announced by Content-Length or found while receiving).
  std::int64_t max_bytes = 16 * 1024 * 1024;
  // Redirects are followed only to the scheme, host and port of the URL
  // asked for (http or https), at most this many per fetch.
  long max_redirects = 5;
};

// The libcurl implementation.  libcurl's global state is set up on the first
// call; make that call before starting threads.
std::unique_ptr<UrlFetcher> NewCurlUrlFetcher(const CurlFetchOptions& options = {});

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_URL_FETCHER_H_
