#include "platform/url_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace varnguard::platform {
namespace {

struct Sink {
  int fd;
  bool failed = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->failed = true;
      return 0;  // anything but `total` makes libcurl abort the transfer
    }
    done += static_cast<std::size_t>(n);
  }
  return total;
}

// Gives the new file the permission bits of the file it replaces (without
// any execute bit: a fetched body is never made a program) and, where the
// process may, its owner, so that readers of the old file can read the new
// one.  A new name gets 0644.
void CopyOwnerAndMode(const std::filesystem::path& target, int fd) {
  struct stat old;
  if (lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    fchmod(fd, old.st_mode & 0666);
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not allowed for an unprivileged service; the file stays its own.
    }
  } else {
    fchmod(fd, 0644);
  }
}

class CurlUrlFetcher final : public UrlFetcher {
 public:
  explicit CurlUrlFetcher(const CurlFetchOptions& options) : options_(options) {}

  bool FetchToFile(const std::string& url, const std::filesystem::path& target) override {
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    Sink sink{fd};
    long status = 0;
    CURLcode result = CURLE_FAILED_INIT;
    if (CURL* curl = curl_easy_init()) {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_seconds);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
      result = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(curl);
    }

    bool ok = result == CURLE_OK && !sink.failed && status >= 200 && status <= 299;
    if (ok) {
      CopyOwnerAndMode(target, fd);
      ok = fsync(fd) == 0;
    }
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
      const int saved_errno = errno;
      unlink(temp.c_str());
      errno = saved_errno;
    }
    return ok;
  }

 private:
  const CurlFetchOptions options_;
};

}  // namespace

std::unique_ptr<UrlFetcher> NewCurlUrlFetcher(const CurlFetchOptions& options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<CurlUrlFetcher>(options);
}

}  // namespace varnguard::platform
