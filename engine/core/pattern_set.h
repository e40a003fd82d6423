// A set of regular expressions compiled once into one Vectorscan database and
// scanned by any number of threads at once.
//
// Lifetime: built when the engine loads its lists and rules, then read-only.
// Scanning needs per-thread scratch space; each thread keeps one scratch
// area that is grown to fit every set compiled so far, so a scan never takes
// a lock once its thread has scanned after the newest compile.
#ifndef VARNGUARD_ENGINE_CORE_PATTERN_SET_H_
#define VARNGUARD_ENGINE_CORE_PATTERN_SET_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;

namespace varnguard {

class PatternSet {
 public:
  // Pattern flags (a subset of Vectorscan's, named for what they mean here).
  enum Flag : unsigned {
    kCaseless = 1u << 0,     // ASCII letters match either case
    kDotAll = 1u << 1,       // "." also matches a newline
    kSingleMatch = 1u << 2,  // report each id at most once per scan
    kUtf8 = 1u << 3,         // the expression and the text are UTF-8
  };
  struct Pattern {
    std::string expression;  // PCRE-style syntax as Vectorscan accepts it
    unsigned id = 0;         // reported on a match; ids may repeat
    unsigned flags = kSingleMatch;
  };

  // Whether a compile goes through the database cache (engine/core/pattern_cache.h):
  // kPass for compiles made only to test a pattern, whose databases are dropped.
  enum class Cache { kUse, kPass };

  // Compiles `patterns`, or loads their database from the cache when a
  // cache folder is set and holds it.  Returns nullptr when there is nothing
  // to compile or a pattern is refused; in the latter case `*error` names
  // the pattern's id and Vectorscan's reason.
  static std::unique_ptr<PatternSet> Compile(const std::vector<Pattern>& patterns,
                                             std::string* error, Cache cache = Cache::kUse);

  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // Calls `on_match(id, end)` for each match, in the order of their end
  // offsets; returning true from it stops the scan.  Returns false only when
  // the scan itself failed (no scratch space could be had), so callers can
  // fail closed.
  using MatchCallback = std::function<bool(unsigned id, std::size_t end)>;
  bool Scan(std::string_view text, const MatchCallback& on_match) const;

  // Every id that matches somewhere in `text`, each once, ascending.  Returns
  // false when the scan failed.
  bool MatchingIds(std::string_view text, std::vector<unsigned>* ids) const;

  // Bytes the compiled database takes.
  std::size_t database_bytes() const;

  // Sets whose database came from the cache since the process started.
  static std::size_t loaded_from_cache();

 private:
  explicit PatternSet(hs_database* database) : database_(database) {}
  // Takes `database` once the shared scratch fits it; frees it on failure.
  static std::unique_ptr<PatternSet> Adopt(hs_database* database, std::string* error);
  hs_database* database_;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_PATTERN_SET_H_
