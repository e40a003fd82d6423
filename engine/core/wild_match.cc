#include "engine/core/wild_match.h"

#include <cstddef>

#include "common/ascii.h"

namespace varnguard {
namespace {

struct ExactBytes {
  static bool Same(char a, char b) { return a == b; }
  static constexpr bool kUsesFind = true;
};

struct FoldedBytes {
  static bool Same(char a, char b) { return AsciiToLower(a) == AsciiToLower(b); }
  static constexpr bool kUsesFind = false;
};

// True when `segment` (no "*"; "?" matches any byte) matches `text` at `at`;
// the caller has checked that it fits.
template <typename Bytes>
bool SegmentMatchesAt(std::string_view segment, std::string_view text, std::size_t at) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '?' && !Bytes::Same(segment[i], text[at + i])) return false;
  }
  return true;
}

// The first position in [from, end) of `text` where `segment` matches
// whole, or npos.
template <typename Bytes>
std::size_t FindSegment(std::string_view segment, std::string_view text, std::size_t from,
                        std::size_t end) {
  if (end - from < segment.size()) return std::string_view::npos;
  if (Bytes::kUsesFind) {
    if (segment.find('?') == std::string_view::npos) return text.substr(0, end).find(segment, from);
    if (segment[0] != '?') {
      // Jump from one place of the segment's first byte to the next.
      const std::string_view window = text.substr(0, end - segment.size() + 1);
      for (std::size_t at = window.find(segment[0], from); at != std::string_view::npos;
           at = window.find(segment[0], at + 1)) {
        if (SegmentMatchesAt<Bytes>(segment, text, at)) return at;
      }
      return std::string_view::npos;
    }
  }
  for (std::size_t at = from; at + segment.size() <= end; ++at) {
    if (SegmentMatchesAt<Bytes>(segment, text, at)) return at;
  }
  return std::string_view::npos;
}

// A pattern is a run of segments separated by "*".  The text matches when
// the first segment matches its start, the last its end, and the segments
// between them occur in order in what lies between.  Taking each of those at
// its leftmost place never loses a match, because a segment has a fixed
// length and an earlier end leaves more room to every segment after it, so
// the scan is linear in the text, where matching with backtracking is not.
template <typename Bytes>
bool Match(std::string_view pattern, std::string_view text) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) {
    return pattern.size() == text.size() && SegmentMatchesAt<Bytes>(pattern, text, 0);
  }
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  if (head.size() + tail.size() > text.size()) return false;
  if (!SegmentMatchesAt<Bytes>(head, text, 0)) return false;
  const std::size_t end = text.size() - tail.size();
  if (!SegmentMatchesAt<Bytes>(tail, text, end)) return false;

  std::size_t at = head.size();
  std::string_view middle = pattern.substr(first_star + 1, last_star - first_star);
  while (!middle.empty()) {
    const std::size_t star = middle.find('*');
    const std::string_view segment = middle.substr(0, star);
    middle.remove_prefix(star == std::string_view::npos ? middle.size() : star + 1);
    if (segment.empty()) continue;
    const std::size_t found = FindSegment<Bytes>(segment, text, at, end);
    if (found == std::string_view::npos) return false;
    at = found + segment.size();
  }
  return true;
}

}  // namespace

bool vgdWildMatch(std::string_view pattern, std::string_view text) {
  return Match<ExactBytes>(pattern, text);
}

bool WildMatchIgnoringCase(std::string_view pattern, std::string_view text) {
  return Match<FoldedBytes>(pattern, text);
}

}  // namespace varnguard
