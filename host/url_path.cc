/*
 * Turns a request target into what the server uses: the path and query are split off, the path is
 * decoded and normalised, and the normalised path is escaped for a Location header, joined to a
 * root or searched for an extension. SplitTarget returns views into `target`, so the caller keeps
 * the target alive while using them.
 */
#include "host/url_path.h"

#include "common/ascii.h"

namespace varnguard::host {

PathStatus SplitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  if (StartsWithIgnoreAsciiCase(target, "http://") ||
      StartsWithIgnoreAsciiCase(target, "https://")) {
    const auto scheme_end = target.find("//") + 2;
    const auto slash = target.find('/', scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return PathStatus::kBadTarget;
  // Only the first "?" splits: "/a?b=1?c" gives path "/a" and query "b=1?c".
  const auto mark = target.find('?');
  *path = target.substr(0, mark);
  *query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  return PathStatus::kOk;
}

std::string EncodePathForLocation(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  out.reserve(path.size() + 1);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Every other byte becomes "%" and two upper-case hex digits: a space, 0x20, gives "%20",
      // and a backslash "%5C".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

PathStatus DecodeAndNormalizePath(std::string_view raw, std::string* out) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    // Fewer than two characters after "%" fail, as in "/a%4".
    if (i + 2 >= raw.size()) return PathStatus::kBadEscape;
    const int high = HexDigitValue(raw[i + 1]);
    const int low = HexDigitValue(raw[i + 2]);
    // A negative digit value means not hexadecimal; "%00" is refused so no NUL reaches the path.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return PathStatus::kBadEscape;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Segments are resolved on the decoded text, so "%2e%2e" climbs as ".."
  // does and "%2f" separates as "/" does: what reaches the file system is
  // what was checked.
  out->clear();
  out->reserve(decoded.size() + 1);
  std::size_t start = 0;
  const bool trailing_slash = !decoded.empty() && decoded.back() == '/';
  while (start < decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove would climb above the root, so "/a/../.." fails while
      // "/a/.." gives "/".
      if (out->empty()) return PathStatus::kOutsideRoot;
      out->resize(out->rfind('/'));
      continue;
    }
    *out += '/';
    out->append(segment);
  }
  // A final "/" is added when nothing is left, when the input ended in "/", or when it ended in a
  // "." or ".." segment: "/a/b/.." gives "/a/".
  if (out->empty() || (trailing_slash && out->back() != '/') ||
      (!decoded.empty() && decoded.size() >= 2 &&
       (decoded.ends_with("/.") || decoded.ends_with("/..")) && out->back() != '/')) {
    *out += '/';
  }
  return PathStatus::kOk;
}

std::string PhysicalPath(std::string_view root, std::string_view normalized_path) {
  // A root of "/" is not prepended, so the result does not begin with "//".
  if (root == "/") return std::string(normalized_path);
  std::string out(root);
  out.append(normalized_path);
  return out;
}

std::string PathExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto segment = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot is kept and the text lowered: "/x.PHP" gives ".php", "/a.b/c" gives empty, and
  // "/.htaccess" the whole name.
  return AsciiLower(segment.substr(dot));
}

}  // namespace varnguard::host
