// The static file handler: GET and HEAD of the site's files, default
// documents, the folder redirect and If-Modified-Since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/http_text.h"
#include "host/session.h"
#include "host/url_path.h"

namespace varnguard::host {

namespace {

// Extensions match exactly and with case, dot included, so ".HTML" or a name with no extension
// gets "application/octet-stream".
std::string_view MimeType(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "application/javascript"},
      {".json", "application/json"}, {".txt", "text/plain"},
      {".xml", "text/xml"},          {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// Only GET and HEAD pass; the path is stat'ed, a folder is redirected or resolved to a default
// document, and the file then goes out as a head plus body chunks, flushed whenever the writer's
// buffer fills.
Task<void> Session::ServeStatic(Sink& sink) {
  RequestState& r = current();
  if (r.method != "GET" && r.method != "HEAD") {
    writer_.SendError(r, 405, sink);
    co_return;
  }
  // A copy, because a default document's name may be appended to it.
  std::string path = r.physical;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    writer_.SendError(r, 404, sink);
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder asked for without a trailing slash gets a 301 to the same URL plus "/", with the
    // query kept and an empty body.
    if (r.url.back() != '/') {
      http::fields fields;
      // From the normalised path, never the raw one: "//host/..%2fdir"
      // must not send the client to another host.
      std::string location = EncodePathForLocation(r.url) + "/";
      if (!r.query.empty()) location += "?" + r.query;
      fields.set(http::field::location, location);
      fields.set(http::field::content_type, "text/html");
      writer_.SendHead(r, 301, "Moved Permanently", fields, sink, 0, true);
      co_return;
    }
    // The first entry of default_docs that is a regular file wins, and its stat replaces the
    // folder's, so size and Last-Modified describe the document.
    if (path.back() != '/') path += '/';
    bool found = false;
    for (const auto& doc : r.site->default_docs) {
      struct stat doc_st;
      if (::stat((path + doc).c_str(), &doc_st) == 0 && S_ISREG(doc_st.st_mode)) {
        path += doc;
        st = doc_st;
        found = true;
        break;
      }
    }
    if (!found) {
      writer_.SendError(r, 403, sink, "Directory listing is not allowed.");
      co_return;
    }
  }
  // Anything that is neither a folder nor a regular file, such as a device or socket, is answered
  // as missing.
  if (!S_ISREG(st.st_mode)) {
    writer_.SendError(r, 404, sink);
    co_return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    writer_.SendError(r, errno == EACCES ? 403 : 404, sink);
    co_return;
  }
  http::fields fields;
  const std::string_view mime = MimeType(PathExtension(path));
  fields.set(http::field::content_type, beast::string_view(mime.data(), mime.size()));
  const std::string modified = HttpDateOf(st.st_mtime);
  fields.set(http::field::last_modified, modified);
  // Exact text comparison with this Last-Modified value, not a date comparison: any other text,
  // even a later date, gets the full 200.
  const auto since = parser().get()[http::field::if_modified_since];
  if (std::string_view(since.data(), since.size()) == modified) {
    ::close(fd);
    writer_.SendHead(r, 304, "Not Modified", fields, sink, std::nullopt, false);
    co_return;
  }
  writer_.SendHead(r, 200, "OK", fields, sink, static_cast<std::uint64_t>(st.st_size), true);
  // With headers suppressed by the sink, a HEAD still streams the body bytes.
  if (r.method == "HEAD" && !sink.suppress_headers) {
    ::close(fd);
    co_return;
  }
  std::string& chunk = file_chunk_;
  // At most 64 KiB; an empty file gets an empty buffer and the loop never runs.
  chunk.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, 64 * 1024)));
  off_t offset = 0;
  while (offset < st.st_size && !r.output_closed && !closed_) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n <= 0) {
      r.close = true;  // the file shrank: the client cannot be told otherwise
      r.response.cut_short = true;
      break;
    }
    offset += n;
    writer_.SendBody(r, chunk.data(), static_cast<std::size_t>(n), sink);
    // At kFlushAt (256 KiB), about every fourth full chunk, the handler waits for the bytes to
    // reach the client.
    if (writer_.out().size() >= kFlushAt) co_await Flush();
  }
  ::close(fd);
}

}  // namespace varnguard::host
