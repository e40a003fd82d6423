/*
 * Judges the Transfer-Encoding fields of a request. It splits each field on commas, drops
 * parameters after ';', trims spaces and tabs, and checks each coding name against a fixed list,
 * ignoring case. "chunked" may appear only as the final coding.
 */
#include "host/request_framing.h"

#include "common/ascii.h"

namespace varnguard::host {
namespace {

bool IsKnownCoding(std::string_view coding) {
  for (std::string_view known :
       {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress", "identity", "br"}) {
    if (EqualsIgnoreAsciiCase(coding, known)) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Order decides the verdict. "gzip, chunked" is kOk. "gzip,,chunked" is 400, since the empty
// coding is found before names are checked. "foo, chunked" is 501. "chunked, gzip" is 400.
FramingVerdict CheckTransferEncoding(const std::vector<std::string_view>& values,
                                     unsigned version) {
  if (values.empty()) return FramingVerdict::kOk;
  if (version < 11) return FramingVerdict::kBadRequest;
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      // For the last piece, comma is npos, so the length passed to substr runs past the end and
      // substr takes the rest.
      std::string_view coding = value.substr(start, comma - start);
      // Parameters (";q=...") belong to the coding; the name decides.
      coding = TrimSpace(coding.substr(0, coding.find(';')));
      if (coding.empty()) return FramingVerdict::kBadRequest;
      codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (std::string_view coding : codings) {
    if (!IsKnownCoding(coding)) return FramingVerdict::kNotImplemented;
  }
  // "chunked" anywhere before the last coding is refused, which includes "chunked, chunked".
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualsIgnoreAsciiCase(codings[i], "chunked")) return FramingVerdict::kBadRequest;
  }
  // codings is never empty here: each value adds at least one coding or has already returned 400.
  return EqualsIgnoreAsciiCase(codings.back(), "chunked") ? FramingVerdict::kOk
                                                          : FramingVerdict::kBadRequest;
}

}  // namespace varnguard::host
