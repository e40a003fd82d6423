// The request target as the server maps it: the path percent-decoded and
// normalised (the URL and PATH_INFO the filters see), the query string kept
// as sent, and the physical path below the document root.
#ifndef VARNGUARD_HOST_URL_PATH_H_
#define VARNGUARD_HOST_URL_PATH_H_

#include <string>
#include <string_view>

namespace varnguard::host {

enum class PathStatus {
  kOk,
  kBadTarget,    // not "/..." (nor "http://host/...")
  kBadEscape,    // "%" not followed by two hexadecimal digits, or an escaped NUL
  kOutsideRoot,  // ".." above "/"
};

// Splits `target` into its path and its query (without the "?").  An
// absolute target (http://host/path) gives its path.
PathStatus SplitTarget(std::string_view target, std::string_view* path, std::string_view* query);

// Percent-decodes `raw` and normalises it: "//" becomes "/", "." segments go,
// ".." removes the segment before it; a trailing "/" stays.  The result
// always starts with "/".  kOutsideRoot when a ".." would climb above "/".
PathStatus DecodeAndNormalizePath(std::string_view raw, std::string* out);

// A normalised path percent-encoded for a Location header: every byte but
// letters, digits, "/" and -._~!$&'()*+,;=:@ is escaped, and the result
// starts with exactly one "/", so no client reads it as "//host" or "/\host".
std::string EncodePathForLocation(std::string_view normalized_path);

// The document root joined with a normalised path ("/" root: the path).
std::string PhysicalPath(std::string_view root, std::string_view normalized_path);

// The extension of the last segment of `path`, lower-cased with its dot
// (".php"), or empty.
std::string PathExtension(std::string_view path);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_URL_PATH_H_
