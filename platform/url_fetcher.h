// Fetching a URL into a file: the download facility of the update work.
//
// A fetch either replaces its target with the whole body of a successful
// answer or leaves the target exactly as it was.  The body is written to a
// temporary file beside the target and renamed over it only once the
// transfer has ended with a 2xx status and every byte is on disk, so a
// program reading the target (the engine reading its rule lists) never sees
// half a file, an empty file or a server's error page.
#ifndef VARNGUARD_PLATFORM_URL_FETCHER_H_
#define VARNGUARD_PLATFORM_URL_FETCHER_H_

#include <filesystem>
#include <memory>
#include <string>

namespace varnguard::platform {

class UrlFetcher {
 public:
  virtual ~UrlFetcher() = default;

  // GETs `url` and, on success, puts the body at `target` (an existing file
  // there is replaced; a symbolic link there is replaced, not followed).
  // Success means: the transfer completed, the status was 2xx, and the
  // temporary file was written, synced and renamed.  On failure returns
  // false, `target` is untouched and no temporary file is left.
  // Thread-safe; fetches on several threads run independently.
  virtual bool FetchToFile(const std::string& url, const std::filesystem::path& target) = 0;
};

struct CurlFetchOptions {
  long connect_timeout_seconds = 30;
  // A transfer slower than 1 byte a second for this long is given up.
  long stall_timeout_seconds = 60;
  long max_redirects = 5;  // redirects are followed to http and https only
};

// The libcurl implementation.  libcurl's global state is set up on the first
// call; make that call before starting threads.
std::unique_ptr<UrlFetcher> NewCurlUrlFetcher(const CurlFetchOptions& options = {});

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_URL_FETCHER_H_
