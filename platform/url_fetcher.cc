#include "platform/url_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/ascii.h"

namespace varnguard::platform {
namespace {

struct Sink {
  int fd;
  std::int64_t max_bytes;
  std::int64_t written = 0;
  bool failed = false;  // a write failed, or the body outgrew max_bytes
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  // A body without Content-Length, or a longer one than announced, is
  // caught here; an announced one already by CURLOPT_MAXFILESIZE_LARGE.
  if (static_cast<std::int64_t>(total) > sink->max_bytes - sink->written) {
    sink->failed = true;
    return 0;  // anything but `total` makes libcurl abort the transfer
  }
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += static_cast<std::int64_t>(total);
  return total;
}

// libcurl calls this often while data flows and about once a second while
// nothing does; a non-zero result aborts the transfer.
int CheckCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// "scheme://host:port" of `url`, the host in lower case and the port filled
// in from the scheme; empty when `url` cannot be parsed.
std::string OriginOf(const char* url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return "";
  std::string origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return origin;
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

  void Cancel() override { cancelled_.store(true); }

  bool FetchToFile(const std::string& url, const std::filesystem::path& target,
                   Clock::time_point deadline) override {
    if (cancelled_.load() || Clock::now() >= deadline) return false;
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    Sink sink{fd, options_.max_bytes};
    bool ok = Transfer(url, &sink, deadline);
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
  // GETs `url` into `sink`, following redirects that stay with its origin
  // (libcurl's own following would go anywhere, so each one is taken here).
  // True when the last answer was a 2xx whose whole body is in the sink.
  bool Transfer(const std::string& url, Sink* sink, Clock::time_point deadline) {
    const std::string origin = OriginOf(url.c_str());
    CURL* curl = origin.empty() ? nullptr : curl_easy_init();
    if (curl == nullptr) return false;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);

    bool ok = false;
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
      // Every answer starts the body anew: a redirect's own body is dropped.
      if (ftruncate(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) != 0) break;
      sink->written = 0;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;  // 0 would mean no limit to libcurl
        curl_easy_setopt(
            curl, CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::min<std::int64_t>(left, std::numeric_limits<long>::max())));
      }
      curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
      if (curl_easy_perform(curl) != CURLE_OK || sink->failed) break;
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) {
        ok = true;
        break;
      }
      char* location = nullptr;
      if (status < 300 || status > 399 || redirects >= options_.max_redirects ||
          curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
          location == nullptr || OriginOf(location) != origin) {
        break;
      }
      current = location;
    }
    curl_easy_cleanup(curl);
    return ok;
  }

  const CurlFetchOptions options_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<UrlFetcher> NewCurlUrlFetcher(const CurlFetchOptions& options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<CurlUrlFetcher>(options);
}

}  // namespace varnguard::platform
